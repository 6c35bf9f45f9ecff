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

// Names the disk a box is about when its page is not the one on show (the main window runs a
// set of pages per card): returns the words that go before the box's text, or an empty string.
// Asked with the box's parent; with no namer installed, boxes keep their text.
using MessageBoxNamer = std::function<QString(QWidget* pParent)>;
void SetMessageBoxNamer(MessageBoxNamer fn);
