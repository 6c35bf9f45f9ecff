#pragma once

#include "ui/CPageBase.h"

// Stands in for a page that is not built yet: says so, and takes the notifications like a page.
class CPlaceholderPage : public CPageBase {
    Q_OBJECT
  public:
    CPlaceholderPage(CPageHost* pHost, QWidget* pParent, const QString& strName);
};
