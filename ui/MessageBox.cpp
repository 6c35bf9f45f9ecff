/*
 * Shows a message box, or passes it to an installed handler that answers in its place. An optional
 * namer is asked first, so the handler sees the same text a user would.
 */
#include "ui/MessageBox.h"

namespace {
MessageBoxHandler& Handler() {
    static MessageBoxHandler s_fn;
    return s_fn;
}
MessageBoxNamer& Namer() {
    static MessageBoxNamer s_fn;
    return s_fn;
}
} // namespace

QMessageBox::StandardButton ShowMessageBox(QWidget* pParent, const QString& strText,
                                           const QString& strCaption, QMessageBox::Icon eIcon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton eDefault) {
    QString strShown = strText;
    // An empty name leaves the text alone; otherwise the name stands above it, separated by a
    // blank line.
    if (Namer())
        if (const QString strName = Namer()(pParent); !strName.isEmpty())
            strShown = strName + QStringLiteral("\n\n") + strText;
    if (Handler())
        return Handler()(MESSAGE_BOX_REQUEST{strShown, strCaption, eIcon, buttons});
    QMessageBox box(eIcon, strCaption, strShown, buttons, pParent);
    if (eDefault != QMessageBox::NoButton)
        box.setDefaultButton(eDefault);
    // exec() runs its own event loop and returns once the box is closed.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler fn) {
    // The former handler is handed back so the caller can reinstall it; setting an empty one
    // brings back real boxes.
    MessageBoxHandler prev = std::move(Handler());
    Handler() = std::move(fn);
    return prev;
}

void SetMessageBoxNamer(MessageBoxNamer fn) {
    Namer() = std::move(fn);
}
