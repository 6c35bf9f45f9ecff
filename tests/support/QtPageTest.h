#pragma once

// What the page tests share: a stand-in for the main window, an answerer for message boxes and
// the skip-or-fail rule for tests that need devices.

#include "tests/support/DeviceTestEnv.h"
#include "ui/CPageHost.h"
#include "ui/MessageBox.h"

#include <QList>
#include <QStringList>
#include <QtTest>

#include <functional>

// The main window as a page sees it: a selected drive, a log and the busy state, all recorded.
class CFakeHost : public CPageHost {
  public:
    QString GetSelectedDrive() const override { return m_strDrive; }
    void AddLogLine(const QString& strText, int nIcon) override {
        m_log << strText;
        m_icons << nIcon;
    }
    int SetOperationState(bool bRunning) override {
        m_states << bRunning;
        return 0;
    }
    bool IsOperationInProgress() const override { return !m_states.isEmpty() && m_states.back(); }
    void NotifyDiskChanged() override { ++m_nDiskChanged; }

    // The log as "icon|text" rows.
    QStringList LogWithIcons() const {
        QStringList rows;
        for (int i = 0; i < m_log.size(); ++i)
            rows << QStringLiteral("%1|%2").arg(m_icons[i]).arg(m_log[i]);
        return rows;
    }

    QString m_strDrive;
    QStringList m_log;
    QList<int> m_icons;
    QList<bool> m_states;   // every SetOperationState call, in order
    int m_nDiskChanged = 0; // NotifyDiskChanged calls
};

// Answers every message box while it lives: with the first of m_answers that the box offers
// (OK when none is), after running m_fnDuring. Keeps every request.
class CBoxAnswerer {
  public:
    CBoxAnswerer() {
        SetMessageBoxHandler([this](const MESSAGE_BOX_REQUEST& r) {
            m_requests << r;
            m_texts << r.strText;
            if (m_fnDuring)
                m_fnDuring();
            for (QMessageBox::StandardButton b : m_answers)
                if (r.buttons & b)
                    return b;
            return QMessageBox::Ok;
        });
    }
    explicit CBoxAnswerer(QList<QMessageBox::StandardButton> answers) : CBoxAnswerer() {
        m_answers = answers;
    }
    ~CBoxAnswerer() { SetMessageBoxHandler({}); }
    CBoxAnswerer(const CBoxAnswerer&) = delete;
    CBoxAnswerer& operator=(const CBoxAnswerer&) = delete;

    QList<MESSAGE_BOX_REQUEST> m_requests;
    QStringList m_texts;
    QList<QMessageBox::StandardButton> m_answers{QMessageBox::Ok, QMessageBox::Yes};
    std::function<void()> m_fnDuring;
};

// Skips the Qt test with the reason when strWhyNot (an expression giving std::string) is not
// empty, or fails it under VORNIK_REQUIRE_DEVICES=1.
#define VORNIK_QREQUIRE(strWhyNot)                                                                           \
    do {                                                                                                     \
        const std::string strWhyNot_ = (strWhyNot);                                                          \
        if (!strWhyNot_.empty()) {                                                                           \
            if (DevicesRequired())                                                                           \
                QFAIL(("VORNIK_REQUIRE_DEVICES=1 but " + strWhyNot_).c_str());                               \
            QSKIP(strWhyNot_.c_str());                                                                       \
        }                                                                                                    \
    } while (0)
