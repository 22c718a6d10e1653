// Stands in for a component folder that has no sources yet, so every zediz_<component>
// target exists and the link lines stay the same as the engine grows.
