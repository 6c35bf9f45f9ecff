#pragma once

#include <QMessageBox>
#include <functional>

class QWidget;

// Every message box of the program goes through here, so tests can answer them without a
// person: with a handler installed, the handler's answer is returned and no box is shown.
struct MESSAGE_BOX_REQUEST {
    QString strText;
    QString strCaption;
    QMessageBox::Icon eIcon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};
using MessageBoxHandler = std::function<QMessageBox::StandardButton(const MESSAGE_BOX_REQUEST&)>;

QMessageBox::StandardButton ShowMessageBox(QWidget* pParent, const QString& strText,
                                           const QString& strCaption, QMessageBox::Icon eIcon,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                           QMessageBox::StandardButton eDefault = QMessageBox::NoButton);
// Installs (or, with an empty handler, removes) the test handler; returns the previous one.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler fn);
