#include "app/CVornikDlg.h"

#include "app/CAboutDlg.h"
#include "app/CVornikApp.h"
#include "app/DemoCard.h"
#include "device/DeviceQuery.h"
#include "device/DriveEnum.h"
#include "device/JournalOffer.h"
#include "ui/BitmapResource.h"
#include "ui/CPageBase.h"
#include "ui/MessageBox.h"
#include "ui/ResourceIds.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// Row heights that follow the text wrapped to its column's width.
class CWrappingDelegate : public QStyledItemDelegate {
  public:
    explicit CWrappingDelegate(QTreeWidget* pView) : QStyledItemDelegate(pView), m_pView(pView) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        const int nWidth =
            m_pView->columnWidth(index.column()) - 2 * o.fontMetrics.horizontalAdvance(QLatin1Char('x'));
        if (nWidth > 0 && !o.text.isEmpty()) {
            const QRect text =
                o.fontMetrics.boundingRect(QRect(0, 0, nWidth, 1 << 20), Qt::TextWordWrap, o.text);
            size.setHeight(std::max(size.height(), text.height() + 4));
        }
        return size;
    }

  private:
    QTreeWidget* m_pView;
};

} // namespace

QString MediumOfDrive(const QString& strId) {
    if (!strId.startsWith(QLatin1String("/dev/")))
        return QString();
    QFile file(QStringLiteral("/sys/class/block/%1/diskseq").arg(strId.mid(5)));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readAll()).trimmed();
}

CVornikDlg::CVornikDlg(QWidget* pParent)
    : QDialog(pParent,
              Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Vornik"));
    setWindowIcon(LoadAppIcon());

    m_lblSelect.setText(QStringLiteral("Select a card drive:"));
    m_btnRefresh.setText(QStringLiteral("Refresh"));
    m_btnOpenImage.setText(QStringLiteral("Open image..."));
    m_btnOpenImage.setToolTip(QStringLiteral("Add a disk image file to the drive list"));
    // Linux window managers offer no system menu to extend: the About entry is a small button.
    m_pBtnAbout = new QToolButton(this);
    m_pBtnAbout->setIcon(LoadAppIcon());
    m_pBtnAbout->setIconSize(QSize(20, 20));
    m_pBtnAbout->setToolTip(QStringLiteral("About Vornik..."));
    m_pBtnAbout->setAccessibleName(QStringLiteral("About Vornik"));
    for (QPushButton* pButton :
         {static_cast<QPushButton*>(&m_btnRefresh), static_cast<QPushButton*>(&m_btnOpenImage)})
        pButton->setAutoDefault(false);
    m_cmbDrive.setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);

    m_listLog.setColumnCount(2);
    m_listLog.setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Event")});
    m_listLog.setRootIsDecorated(false);
    // A verdict is one sentence that may be longer than the log is wide: it wraps, never cut.
    // The tree view sizes rows without the column's width, so the delegate measures with it.
    m_listLog.setUniformRowHeights(false);
    m_listLog.setWordWrap(true);
    m_listLog.setTextElideMode(Qt::ElideNone);
    m_listLog.setItemDelegate(new CWrappingDelegate(&m_listLog));
    connect(m_listLog.header(), &QHeaderView::sectionResized, &m_listLog,
            [this] { m_listLog.doItemsLayout(); });
    m_listLog.setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listLog.setIconSize(QSize(16, 16));
    m_listLog.header()->setStretchLastSection(true);
    // A log that shows its newest row goes on showing it when the window is made smaller.
    QScrollBar* pLogBar = m_listLog.verticalScrollBar();
    connect(pLogBar, &QScrollBar::valueChanged, this,
            [this, pLogBar](int nValue) { m_bLogAtEnd = nValue == pLogBar->maximum(); });
    connect(pLogBar, &QScrollBar::rangeChanged, this, [this, pLogBar](int, int nMax) {
        if (m_bLogAtEnd)
            pLogBar->setValue(nMax);
    });
    m_listLog.header()->setSectionsMovable(false);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(&m_lblSelect);
    pTop->addWidget(&m_cmbDrive, 1);
    pTop->addWidget(&m_btnRefresh);
    pTop->addWidget(&m_btnOpenImage);
    pTop->addWidget(m_pBtnAbout);
    auto* pMain = new QVBoxLayout(this);
    pMain->setContentsMargins(6, 8, 6, 6);
    pMain->addLayout(pTop);
    pMain->addWidget(&m_tabPages, 206);
    pMain->addWidget(&m_listLog, 60);
    // Room for three rows at the least: the window can be made small without losing the log.
    m_listLog.setMinimumHeight(m_listLog.header()->sizeHint().height() +
                               3 * (std::max(m_listLog.fontMetrics().height(), 16) + 4) +
                               2 * m_listLog.frameWidth());
    resize(780, 680);
    m_lblCards.setTextFormat(Qt::RichText);
    m_lblCards.setContentsMargins(4, 0, 4, 0);
    m_tabPages.setCornerWidget(&m_lblCards, Qt::TopRightCorner);

    connect(&m_btnRefresh, &QPushButton::clicked, this, &CVornikDlg::OnRefresh);
    connect(&m_btnOpenImage, &QPushButton::clicked, this, &CVornikDlg::OnOpenImage);
    connect(m_pBtnAbout, &QToolButton::clicked, this, &CVornikDlg::OnAbout);
    connect(&m_cmbDrive, qOverload<int>(&QComboBox::activated), this, &CVornikDlg::OnSelchangeDrive);
    // One card brings several events within a few milliseconds (disk, partitions, medium).
    m_timerDrives.setSingleShot(true);
    m_timerDrives.setInterval(250);
    connect(&m_timerDrives, &QTimer::timeout, this, &CVornikDlg::OnDrivesChanged);
    m_timerDrop.setSingleShot(true);
    m_timerDrop.setInterval(300);
    connect(&m_timerDrop, &QTimer::timeout, this, [this] {
        DropUnusedCards();
        UpdateMarks();
    });
}

CVornikDlg::~CVornikDlg() {
    SetMessageBoxNamer({});
    // The watcher first: nothing it posts may reach the pages going away. Then the pages, whose
    // hosts must outlive them.
    m_pWatcher.reset();
    m_tabPages.DestroyAllPages();
}

void CVornikDlg::InitDialog() {
    if (m_bInitialised)
        return;
    m_bInitialised = true;

    const QImage imgIcons = LoadBitmapResource(IDB_LOG_ICONS);
    for (int i = 0; i < 3; ++i)
        m_logIcons[i] = QIcon(QPixmap::fromImage(imgIcons.copy(i * 16, 0, 16, 16)));

    AddLogLine(QStringLiteral("Card test started."), 0);

    // The first set of pages, for whichever drive the first fill selects.
    m_pShown = NewCard();
    m_tabPages.ShowPages(m_pShown->m_pSet);
    ShowLogOf(*m_pShown);
    UpdateTabChain();
    // A box from the pages of a card not on show says which card it is about.
    SetMessageBoxNamer([this](QWidget* pParent) {
        const CCardPages* pCard = CardOfSet(m_tabPages.SetOfWidget(pParent));
        if (!pCard || pCard == m_pShown || pCard->m_strName.isEmpty())
            return QString();
        return pCard->m_strName + QStringLiteral(":");
    });

    m_btnRefresh.SetBitmap(IDB_REFRESH, QColor(255, 0, 255));
    m_btnOpenImage.SetBitmap(IDB_EXPORT, QColor(255, 0, 255));

    m_cmbDrive.FillDriveList();
    m_cmbDrive.setCurrentIndex(0);
    OnRefresh();
    std::string strWatchError;
    m_pWatcher = CDriveWatcher::Start(
        [this](const DRIVE_EVENT&) {
            // The watcher's thread: the list is the window's, so the event goes over to it.
            QMetaObject::invokeMethod(
                this, [this] { m_timerDrives.start(); }, Qt::QueuedConnection);
        },
        strWatchError);
    if (!m_pWatcher)
        AddLogLine(QStringLiteral("Insertions and removals are not followed (%1); use Refresh.")
                       .arg(QString::fromStdString(strWatchError)),
                   1);
    QTimer::singleShot(0, this, &CVornikDlg::OfferJournalRestores);
}

void CVornikDlg::OfferJournalRestores() {
    const std::string strFolder = GetCacheFolder();
    if (FindLeftJournals(strFolder).empty() || (m_pJournalWork && !m_pJournalWork->IsIdle()))
        return;
    if (!m_pJournalWork) {
        m_pJournalWork = std::make_unique<CPopupWork>(this, QStringLiteral("Restoring data"));
        // The put-back has no share to show: the bar moves to say the program is at work.
        m_pJournalWork->SetPulse(true);
    }
    SetOperationState(true);
    m_pJournalWork->Start([this, strFolder](CPopupWork::CJob& job) -> CPageRun::Closing {
        const JOURNAL_OFFER_RESULT result =
            OfferLeftJournals(job.Asker(), strFolder, [&job](const std::string& strDisk) {
                job.Begin(QStringLiteral("Putting back the saved data of %1...")
                              .arg(QString::fromStdString(strDisk)));
            });
        return [this, result, strFolder] {
            SetOperationState(false);
            if (result.nRestored)
                AddLogLine(
                    QStringLiteral("Put back the data of %1 interrupted run(s).").arg(result.nRestored), 0);
            if (result.nKept || result.nFailed)
                AddLogLine(QStringLiteral("%1 journal(s) of interrupted runs kept in %2.")
                               .arg(result.nKept + result.nFailed)
                               .arg(QString::fromStdString(strFolder)),
                           1);
            if (result.nRestored)
                NotifyDiskChanged();
        };
    });
}

QString CVornikDlg::GetSelectedDrive() const {
    return m_cmbDrive.GetSelectedDrive();
}

LOG_ROW CVornikDlg::MakeLogRow(const QString& strText, int nIcon) const {
    return LOG_ROW{QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), nIcon, strText};
}

namespace {
QTreeWidgetItem* MakeLogItem(const LOG_ROW& row, const QIcon (&icons)[3]) {
    auto* pItem = new QTreeWidgetItem;
    pItem->setText(0, row.strTime);
    if (row.nIcon >= 0 && row.nIcon < 3)
        pItem->setIcon(0, icons[row.nIcon]);
    pItem->setData(0, Qt::UserRole, row.nIcon);
    pItem->setText(1, row.strText);
    pItem->setToolTip(1, row.strText);
    return pItem;
}
} // namespace

void CVornikDlg::AppendLogItem(const LOG_ROW& row) {
    QTreeWidgetItem* pItem = MakeLogItem(row, m_logIcons);
    m_listLog.addTopLevelItem(pItem);
    m_listLog.scrollToItem(pItem);
}

void CVornikDlg::AddLogLine(const QString& strText, int nIcon) {
    // The window's own line: every card's log has it.
    const LOG_ROW row = MakeLogRow(strText, nIcon);
    m_stationLog << row;
    for (const auto& pCard : m_cards)
        pCard->m_log << row;
    AppendLogItem(row);
}

void CVornikDlg::AddCardLogLine(CCardPages& card, const QString& strText, int nIcon) {
    const LOG_ROW row = MakeLogRow(strText, nIcon);
    card.m_log << row;
    if (&card == m_pShown)
        AppendLogItem(row);
}

void CVornikDlg::ShowLogOf(const CCardPages& card) {
    m_listLog.clear();
    m_bLogAtEnd = true;
    QList<QTreeWidgetItem*> items;
    for (const LOG_ROW& row : card.m_log)
        items << MakeLogItem(row, m_logIcons);
    m_listLog.addTopLevelItems(items);
    m_listLog.scrollToBottom();
}

int CVornikDlg::SetOperationState(bool bRunning) {
    m_bHeld = bRunning;
    m_cmbDrive.setEnabled(!bRunning);
    m_btnRefresh.setEnabled(!bRunning);
    m_btnOpenImage.setEnabled(!bRunning);
    UpdateBusyFlag();
    if (!bRunning && m_bDrivesChanged)
        QTimer::singleShot(0, this, &CVornikDlg::OnDrivesChanged);
    return 0;
}

bool CVornikDlg::IsOperationInProgress() const {
    return theApp.m_bOperationInProgress == 1;
}

void CVornikDlg::NotifyDiskChanged() {
    m_tabPages.NotifyDriveChanged();
}

QWidget* CVornikDlg::GetPageWindow(int nIndex) const {
    return m_tabPages.GetPage(nIndex);
}

void CVornikDlg::UpdateBusyFlag() {
    bool bAny = m_bHeld;
    for (const auto& pCard : m_cards)
        bAny = bAny || pCard->m_bBusy;
    theApp.m_bOperationInProgress = bAny ? 1 : 0;
}

void CVornikDlg::OnCardBusyChanged(CCardPages& card) {
    UpdateBusyFlag();
    UpdateMarks();
    // A card that went while its run held it leaves the list now.
    if (!card.m_bBusy && m_keptIds.contains(card.m_strDrive))
        QTimer::singleShot(0, this, &CVornikDlg::OnDrivesChanged);
}

void CVornikDlg::OnCardDiskChanged(CCardPages& card) {
    m_tabPages.NotifyDriveChanged(card.m_pSet);
}

void CVornikDlg::OnCardVerdict(CCardPages& card, const VERDICT& verdict) {
    m_marks[card.m_strDrive] = MarkOfVerdict(verdict);
    m_markMedia[card.m_strDrive] = m_fnMediumOf(card.m_strDrive);
    UpdateMarks();
}

ECardMark CVornikDlg::GetCardMark(const QString& strId) const {
    for (const auto& pCard : m_cards)
        if (pCard->m_strDrive == strId && pCard->m_bBusy)
            return ECardMark::Running;
    return m_marks.value(strId, ECardMark::None);
}

CCardPages* CVornikDlg::NewCard() {
    auto pCard = std::make_unique<CCardPages>(*this);
    // A new set's log begins with what the window has said; its pages' lines follow.
    pCard->m_log = m_stationLog;
    CCardPages* p = pCard.get();
    m_cards.push_back(std::move(pCard));
    p->m_pSet = m_tabPages.CreatePages(p);
    return p;
}

CCardPages* CVornikDlg::FindCard(const QString& strId) const {
    for (const auto& pCard : m_cards)
        if (pCard->m_strDrive == strId)
            return pCard.get();
    return nullptr;
}

CCardPages* CVornikDlg::CardOfSet(const CVornikTabCtrl::PAGE_SET* pSet) const {
    if (!pSet)
        return nullptr;
    for (const auto& pCard : m_cards)
        if (pCard->m_pSet == pSet)
            return pCard.get();
    return nullptr;
}

bool CVornikDlg::IsCardBusy(const CCardPages& card) const {
    return card.m_bBusy || m_tabPages.IsBusy(card.m_pSet);
}

bool CVornikDlg::IsListed(const QString& strId) const {
    for (int i = 0; i < m_cmbDrive.count(); ++i)
        if (QString::fromStdString(DriveIdFromDisplayName(m_cmbDrive.itemText(i).toStdString())) == strId)
            return true;
    return false;
}

void CVornikDlg::FillDrives() {
    QStringList kept;
    for (const auto& pCard : m_cards)
        if (!pCard->m_strDrive.isEmpty() && !pCard->m_strName.isEmpty() && IsCardBusy(*pCard))
            kept << pCard->m_strName;
    m_cmbDrive.SetKeptDrives(kept);
    m_cmbDrive.FillDriveList();
    m_keptIds = m_cmbDrive.GetKeptListed();
}

bool CVornikDlg::ShowSelectedCard() {
    const QString strId = m_cmbDrive.GetSelectedDrive();
    CCardPages* pCard = FindCard(strId);
    bool bBound = false;
    if (!pCard) {
        // Pages that have run nothing follow the selector, as the pages of one card do; pages
        // that have run keep their card and its results, and the new card gets its own.
        if (m_pShown && !m_pShown->m_bHasRun && !IsCardBusy(*m_pShown))
            pCard = m_pShown;
        else
            pCard = NewCard();
        pCard->m_strDrive = strId;
        bBound = true;
    }
    pCard->m_strName = m_cmbDrive.currentText();
    if (pCard != m_pShown) {
        m_pShown = pCard;
        m_tabPages.ShowPages(pCard->m_pSet);
        ShowLogOf(*pCard);
        UpdateTabChain();
    }
    DropUnusedCards();
    UpdateMarks();
    return bBound;
}

void CVornikDlg::DropUnusedCards() {
    // A box (a run's closing words, the format dialog after a test) may be open over a page of a
    // set that has just become unused, with that page's code waiting below it: its set goes once
    // no box is open.
    if (QApplication::activeModalWidget()) {
        m_timerDrop.start();
        return;
    }
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        CCardPages& card = **it;
        if (&card != m_pShown && !IsCardBusy(card) && !IsListed(card.m_strDrive)) {
            m_tabPages.DestroyPages(card.m_pSet);
            it = m_cards.erase(it);
        } else {
            ++it;
        }
    }
    // A card that went, or another medium in its drive, takes the verdict with it: the verdict
    // was about the one before.
    for (auto it = m_marks.begin(); it != m_marks.end();)
        if ((!IsListed(it.key()) && !FindCard(it.key())) ||
            m_fnMediumOf(it.key()) != m_markMedia.value(it.key())) {
            m_markMedia.remove(it.key());
            it = m_marks.erase(it);
        } else {
            ++it;
        }
}

namespace {
// The short name of a drive in the tab strip: the node without /dev/, an image's file name.
// A long image name is cut in its middle, so three of them still leave the tabs their room.
QString ShortDriveName(const QString& strId) {
    if (strId.startsWith(QLatin1String("/dev/")))
        return strId.mid(5);
    const QString strName = QFileInfo(strId).fileName();
    constexpr qsizetype kMost = 20;
    if (strName.size() <= kMost)
        return strName;
    return strName.left(kMost / 2 - 1) + QChar(0x2026) + strName.right(kMost / 2);
}
} // namespace

void CVornikDlg::UpdateMarks() {
    QStringList others;
    for (int i = 0; i < m_cmbDrive.count(); ++i) {
        const QString strId =
            QString::fromStdString(DriveIdFromDisplayName(m_cmbDrive.itemText(i).toStdString()));
        const ECardMark eMark = GetCardMark(strId);
        m_cmbDrive.SetItemMark(i, CardMarkText(eMark), CardMarkColor(eMark));
        if (eMark != ECardMark::None && (!m_pShown || strId != m_pShown->m_strDrive))
            others << QStringLiteral("%1: <b><font color=\"%2\">%3</font></b>")
                          .arg(ShortDriveName(strId).toHtmlEscaped(), CardMarkColor(eMark).name(),
                               CardMarkText(eMark));
    }
    // A few fit beside the tabs; the rest are counted, and the tip lists them all.
    constexpr int kShown = 3;
    QStringList shown = others.mid(0, kShown);
    if (others.size() > kShown)
        shown << QStringLiteral("%1 more").arg(others.size() - kShown);
    m_lblCards.setText(shown.join(QStringLiteral(" &middot; ")));
    m_lblCards.setToolTip(others.size() > kShown ? others.join(QStringLiteral("<br>")) : QString());
}

void CVornikDlg::UpdateTabChain() {
    // Tab goes down the window: the drive row, the tabs (the tab widget hands its focus to the
    // tab bar), the page shown (each page keeps its own order; hidden pages are skipped), the
    // log.
    QList<QWidget*> chain{&m_cmbDrive, &m_btnRefresh, &m_btnOpenImage, m_pBtnAbout, &m_tabPages};
    for (int i = 0; i < CVornikTabCtrl::kPageCount; ++i)
        chain += TabStopsWithin(m_tabPages.GetPage(i));
    chain << &m_listLog;
    SetTabChain(chain);
}

void CVornikDlg::OnRefresh() {
    // A refresh must not swap the disk under the user: the next Start would write elsewhere.
    RefreshDrives(m_cmbDrive.GetSelectedDrive(), true);
}

void CVornikDlg::RefreshDrives(const QString& strSelect, bool bLogRefresh) {
    FillDrives();
    m_cmbDrive.SelectDrive(strSelect);
    // The count is of removable drives: an image or device that was only named is not one, so
    // the demo card offered because none was found does not turn into "1 found".
    if (bLogRefresh) {
        AddLogLine(QStringLiteral("Drives refreshed."), 0);
        AddLogLine(QStringLiteral("%1 removable drive(s) found.").arg(m_cmbDrive.GetRemovableCount()), 0);
    }
    if (bLogRefresh && m_cmbDrive.GetRemovableCount() == 0 && m_cmbDrive.GetUnopenableCount() > 0)
        AddLogLine(QStringLiteral("%1 removable drive(s) cannot be opened for reading and writing: %2")
                       .arg(m_cmbDrive.GetUnopenableCount())
                       .arg(QString::fromStdString(DescribeAccessError(m_cmbDrive.GetUnopenableErrno()))),
                   1);
    for (const QString& strRejected : m_cmbDrive.GetRejectedExplicit())
        AddLogLine(QStringLiteral("Cannot use %1").arg(strRejected), 1);
    ShowSelectedCard();
    // Every set of pages reads its drive again, except those a run holds: their run keeps the
    // disk, and tells them when it has changed it.
    for (const auto& pCard : m_cards)
        if (!IsCardBusy(*pCard))
            m_tabPages.NotifyDriveChanged(pCard->m_pSet);
}

void CVornikDlg::OnDrivesChanged() {
    if (m_bHeld) {
        m_bDrivesChanged = true;
        return;
    }
    m_bDrivesChanged = false;
    const QString strSelected = m_cmbDrive.GetSelectedDrive();
    QStringList before;
    for (int i = 0; i < m_cmbDrive.count(); ++i)
        before << m_cmbDrive.itemText(i);
    FillDrives();
    m_cmbDrive.SelectDrive(strSelected);
    QStringList after;
    for (int i = 0; i < m_cmbDrive.count(); ++i)
        after << m_cmbDrive.itemText(i);
    for (const QString& strItem : after)
        if (!before.contains(strItem))
            AddLogLine(QStringLiteral("Drive added: %1.").arg(strItem), 0);
    for (const QString& strItem : before)
        if (!after.contains(strItem))
            AddLogLine(QStringLiteral("Drive removed: %1.").arg(strItem), 0);
    // The pages read their drive again only when it is another one, or shows another name (a
    // new medium, or the same one written): an event about some other disk must not make them
    // drop what they show. A name is no proof of another medium (a test that erased the card
    // takes its label away); the kernel's count of media under the node is.
    QList<CCardPages*> renamed;
    for (const auto& pCard : m_cards) {
        if (IsCardBusy(*pCard))
            continue;
        for (const QString& strItem : after)
            if (QString::fromStdString(DriveIdFromDisplayName(strItem.toStdString())) == pCard->m_strDrive &&
                strItem != pCard->m_strName) {
                pCard->m_strName = strItem;
                renamed << pCard.get();
            }
    }
    const bool bBound = ShowSelectedCard();
    for (CCardPages* pCard : renamed)
        if (FindCard(pCard->m_strDrive) == pCard && (pCard != m_pShown || !bBound))
            m_tabPages.NotifyDriveChanged(pCard->m_pSet);
    if (bBound)
        m_tabPages.NotifyDriveChanged(m_pShown->m_pSet);
}

QString CVornikDlg::LiveSourceName() const {
    return m_pWatcher ? QString::fromLatin1(m_pWatcher->SourceName()) : QString();
}

void CVornikDlg::OnSelchangeDrive() {
    // A card's own pages come back as they were, with what their run found; pages that follow
    // the selector read the drive picked (again, when the same one is picked).
    const bool bBound = ShowSelectedCard();
    if (!IsCardBusy(*m_pShown) && (bBound || !m_pShown->m_bHasRun))
        m_tabPages.NotifyDriveChanged(m_pShown->m_pSet);
}

void CVornikDlg::OpenDrive(const QString& strId) {
    m_cmbDrive.AddExplicitDrive(strId);
    // Named drives come first: the new one is item 0. Adding one is no refresh of the removable
    // drives, so their count is not logged again.
    RefreshDrives({}, false);
}

void CVornikDlg::OnOpenImage() {
    const QString strPath = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open Disk Image"), QString(),
        QStringLiteral("Disk images (*.img *.bin *.raw *.dd *.iso);;All files (*)"));
    if (!strPath.isEmpty())
        OpenDrive(strPath);
}

void CVornikDlg::OfferDemoCard() {
    QString strPath;
    QString strError;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool bOk = EnsureDemoCard(strPath, strError);
    QApplication::restoreOverrideCursor();
    if (!bOk) {
        AddLogLine(QStringLiteral("Demo card not available: %1").arg(strError), 1);
        return;
    }
    AddLogLine(QStringLiteral("No removable drive found; the demo card image is offered instead."), 0);
    OpenDrive(strPath);
}

void CVornikDlg::OnAbout() {
    CAboutDlg dlg(this);
    dlg.exec();
}

bool CVornikDlg::CanClose() {
    // Closing while a worker still writes would cut its run short, on any card.
    if (m_tabPages.IsAnyBusy()) {
        ShowMessageBox(this, QStringLiteral("Stop operation before close application!"),
                       QStringLiteral("WARNNING"), QMessageBox::Warning);
        return false;
    }
    return true;
}

void CVornikDlg::accept() {
    if (CanClose())
        QDialog::accept();
}

void CVornikDlg::reject() {
    if (CanClose())
        QDialog::reject();
}

void CVornikDlg::showEvent(QShowEvent* pEvent) {
    QDialog::showEvent(pEvent);
    if (!m_bColumnsSized) {
        // A quarter of the log for the time, the rest for the message.
        m_bColumnsSized = true;
        m_listLog.setColumnWidth(0, qMax(m_listLog.viewport()->width() / 4, 80));
    }
}

void CVornikDlg::keyPressEvent(QKeyEvent* pEvent) {
    const Qt::KeyboardModifiers modifiers = pEvent->modifiers() & ~Qt::KeypadModifier;
    const int nKey = pEvent->key();
    if (!modifiers && (nKey == Qt::Key_Return || nKey == Qt::Key_Enter || nKey == Qt::Key_Escape)) {
        // Enter and Esc reach the window from any field that passes them on (a title, a count):
        // a stray key must not throw away measured results, found photos and the log, so they
        // close only after the busy guard and a question.
        if (CanClose() && ShowMessageBox(this, QStringLiteral("Close Vornik?"), QStringLiteral("Vornik"),
                                         QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::No) == QMessageBox::Yes)
            QDialog::done(nKey == Qt::Key_Escape ? QDialog::Rejected : QDialog::Accepted);
        return;
    }
    QDialog::keyPressEvent(pEvent);
}
