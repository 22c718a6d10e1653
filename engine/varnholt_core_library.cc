// The shared library's own translation unit. Every object of the engine comes in through
// the component archives; the exported zediz_* functions live in engine/tasks/.
