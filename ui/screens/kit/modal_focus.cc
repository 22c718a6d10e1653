#include "ui/screens/kit/modal_focus.h"

#include <QApplication>
#include <QKeyEvent>
#include <QList>
#include <QPointer>

namespace varnholt::ui {
namespace {

struct Layer {
    QPointer<QWidget> overlay;
    QPointer<QWidget> frame;
    QPointer<QWidget> focusBefore;
};

bool inside(const QWidget* widget, const QWidget* ancestor) {
    return widget && ancestor && (widget == ancestor || ancestor->isAncestorOf(widget));
}

bool takesTabFocus(const QWidget* widget) {
    return (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && widget->isVisible();
}

// The next (or previous) widget of the window's focus chain that lies in `frame` and takes
// Tab focus; null when the frame has none. The chain is circular, so this wraps.
QWidget* neighbourIn(QWidget* frame, QWidget* from, bool forward) {
    QWidget* start = inside(from, frame) ? from : frame;
    QWidget* widget = start;
    // Bounded, though the chain always comes round: a widget torn down mid-walk must not
    // leave this spinning.
    for (int steps = 0; steps < 100'000; ++steps) {
        widget = forward ? widget->nextInFocusChain() : widget->previousInFocusChain();
        if (!widget || widget == start) break;
        if (inside(widget, frame) && widget != frame && takesTabFocus(widget)) return widget;
    }
    return start != frame && takesTabFocus(start) ? start : nullptr;
}

class Guard final : public QObject {
  public:
    QList<Layer> layers;

    Layer* top() {
        while (!layers.isEmpty() && !layers.last().overlay) layers.removeLast();
        return layers.isEmpty() ? nullptr : &layers.last();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
                break;
            default:
                return false;
        }
        auto* widget = qobject_cast<QWidget*>(watched);
        Layer* layer = top();
        if (!widget || !layer || !layer->frame) return false;
        if (widget->window() != layer->overlay->window()) return false;
        if (!inside(widget, layer->overlay)) {
            // Keys meant for what lies behind the dialog: swallowed, shortcuts included.
            if (event->type() == QEvent::ShortcutOverride) event->accept();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool tab = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ControlModifier);
            const bool backtab =
                key->key() == Qt::Key_Backtab ||
                (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
            if (tab || backtab) {
                QWidget* focus = QApplication::focusWidget();
                if (QWidget* next = neighbourIn(layer->frame, focus, !backtab)) {
                    next->setFocus(backtab ? Qt::BacktabFocusReason : Qt::TabFocusReason);
                }
                return true;
            }
        }
        return false;
    }

    void focusChanged(QWidget*, QWidget* now) {
        Layer* layer = top();
        if (!layer || !now || !layer->frame) return;
        if (now->window() != layer->overlay->window() || inside(now, layer->overlay)) return;
        // Focus wandered behind the dialog (a click is stopped by the barrier, but code or a
        // mnemonic may move it): back into the frame.
        if (QWidget* first = neighbourIn(layer->frame, layer->frame, true)) {
            first->setFocus(Qt::OtherFocusReason);
        } else {
            layer->overlay->setFocus(Qt::OtherFocusReason);
        }
    }
};

Guard& guard() {
    static Guard* instance = [] {
        auto* created = new Guard;
        created->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(created);
        QObject::connect(
            qApp, &QApplication::focusChanged, created,
            [created](QWidget* old, QWidget* now) { created->focusChanged(old, now); });
        return created;
    }();
    return *instance;
}

}  // namespace

void ModalFocus::push(QWidget* overlay, QWidget* frame) {
    Guard& g = guard();
    g.layers.append({overlay, frame, QApplication::focusWidget()});
}

void ModalFocus::remove(QWidget* overlay) {
    Guard& g = guard();
    const bool wasTop = g.top() && g.top()->overlay == overlay;
    QPointer<QWidget> restore;
    for (qsizetype i = g.layers.size() - 1; i >= 0; --i) {
        if (g.layers[i].overlay == overlay || !g.layers[i].overlay) {
            if (g.layers[i].overlay == overlay) restore = g.layers[i].focusBefore;
            g.layers.removeAt(i);
        }
    }
    if (!wasTop || !restore) return;
    // Back to where focus was, unless that now lies behind another open dialog.
    Layer* below = g.top();
    if (!below || inside(restore, below->overlay)) restore->setFocus(Qt::OtherFocusReason);
}

QWidget* ModalFocus::topmost() {
    Layer* layer = guard().top();
    return layer ? layer->overlay.data() : nullptr;
}

}  // namespace varnholt::ui
