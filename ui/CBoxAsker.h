#pragma once

#include "common/Ask.h"

class QWidget;

// Puts a start step's questions and notices to the user as message boxes over a page.
class CBoxAsker : public CAsker {
  public:
    explicit CBoxAsker(QWidget* pParent) : m_pParent(pParent) {}
    bool Ask(const ASK_MESSAGE& message) override;
    void Tell(const ASK_MESSAGE& message) override;

  private:
    QWidget* m_pParent;
};
