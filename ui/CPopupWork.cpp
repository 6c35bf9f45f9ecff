#include "ui/CPopupWork.h"

#include "ui/CProgressPopup.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <thread>

CPopupWork::CPopupWork(QWidget* pOver, const QString& strTitle)
    : m_pOver(pOver), m_strTitle(strTitle), m_pContext(std::make_unique<QObject>()) {}

CPopupWork::~CPopupWork() = default;

void CPopupWork::Run(const std::function<void()>& fnWork) {
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(30);
    QObject::connect(&tick, &QTimer::timeout, m_pContext.get(), [this] {
        if (m_pPopup)
            m_pPopup->SetPosition(m_nPercent.load(std::memory_order_relaxed));
    });
    tick.start();
    // The end arrives as a queued call like every Begin before it, so the loop sees them in order
    // and never quits before the popup the work asked for was up.
    std::thread worker([&] {
        fnWork();
        QMetaObject::invokeMethod(
            m_pContext.get(), [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    tick.stop();
    if (m_pPopup) {
        m_pPopup->SetPosition(m_nPercent.load(std::memory_order_relaxed));
        m_pPopup->DestroyWindow();
        m_pPopup.reset();
    }
}

void CPopupWork::Begin(const QString& strMessage) {
    m_nPercent.store(0, std::memory_order_relaxed);
    QMetaObject::invokeMethod(
        m_pContext.get(),
        [this, strMessage] {
            QWidget* pOver = m_pOver.data();
            m_pPopup = std::make_unique<CProgressPopup>(pOver ? pOver->window() : nullptr, m_strTitle, false);
            if (pOver)
                m_pPopup->CenterOver(pOver);
            m_pPopup->SetMessage(strMessage);
            m_pPopup->ShowPopup();
        },
        Qt::QueuedConnection);
}
