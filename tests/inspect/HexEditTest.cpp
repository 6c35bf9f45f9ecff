/*
 * Drives a CHexEditBase with synthetic key, mouse, wheel and clipboard input and checks the
 * outcome through its getters, its signals and, where drawing matters, its rendered pixels. A test
 * fills a fresh control through Make, sends input and reads the state back; cleanup destroys the
 * control before the next test. Test data is mostly built so that a byte's value tells its offset.
 * The clipboard outlives a single test, so tests that depend on its content set or clear it first.
 * Selections are given as first and last byte, both included.
 */
#include "inspect/CHexEditBase.h"
#include "tests/support/TestUtil.h"
#include "ui/MessageBox.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// Compares a narrow letter, a wide letter and a digit, exactly and in fractions of a pixel. It
// serves both to check the control's font and to find out whether a font asked for as proportional
// really is.
bool EqualAdvances(const QFont& font) {
    QFontMetricsF fm(font);
    return fm.horizontalAdvance('i') == fm.horizontalAdvance('W') &&
           fm.horizontalAdvance('0') == fm.horizontalAdvance('W');
}

// Each byte is its own index modulo 256, so a value read back shows where it came from. Beyond 256
// bytes the values repeat.
std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i);
    return v;
}

// Takes a copy of the whole content, sized by the control's own length, so a paste that inserted
// bytes would show up in the size.
std::vector<uint8_t> Bytes(CHexEditBase& w) {
    std::vector<uint8_t> v(w.GetDataLength());
    w.GetData(v.data(), static_cast<uint32_t>(v.size()));
    return v;
}

// Builds the control's binary clipboard format: a four-byte count, lowest byte first, then the
// payload. The count is passed separately so that it can disagree with the payload; a claim of
// 1000 is stored as E8 03 00 00.
void PutBinaryOnClipboard(const QByteArray& payload, uint32_t nClaimedCount) {
    QByteArray data(4, '\0');
    for (int i = 0; i < 4; ++i)
        data[i] = char((nClaimedCount >> (8 * i)) & 0xFF);
    data += payload;
    auto* pMime = new QMimeData;
    // The clipboard takes ownership of the mime object, so it must not be deleted here.
    pMime->setData(QLatin1String(CHexEditBase::kBinaryDataFormat), data);
    QGuiApplication::clipboard()->setMimeData(pMime);
}

// Builds the context menu without showing it and maps each entry's text to whether it is enabled.
// Looking up a text that is not in the map gives false.
QMap<QString, bool> MenuState(CHexEditBase& w) {
    std::unique_ptr<QMenu> pMenu(w.CreateContextMenu(nullptr));
    QMap<QString, bool> state;
    QStringList order;
    for (QAction* a : pMenu->actions()) {
        state[a->text()] = a->isEnabled();
        order << a->text();
    }
    // One extra key holds all texts joined in menu order, so a single lookup checks both the set
    // of entries and their order.
    state[order.join('|')] = true;
    return state;
}

} // namespace

// Qt Test runs each private slot as a test, apart from initTestCase, which runs once at the start,
// and cleanup, which runs after every test. The class owns the one control under test; the
// reference Make returns is valid until cleanup or the next Make.
class HexEditTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CHexEditBase> m_pWidget;

    // A control with focus, wide enough for one 16-byte row, about four and a half rows high.
    CHexEditBase& Make(const std::vector<uint8_t>& data, bool bShowAddress = false) {
        m_pWidget = std::make_unique<CHexEditBase>();
        CHexEditBase& w = *m_pWidget;
        w.SetShowAddress(bShowAddress);
        w.SetData(data.data(), static_cast<uint32_t>(data.size()));
        const int lh = w.GetLineHeight();
        // The extra half row leaves a row cut off by the lower edge, so rows drawn and rows fully
        // visible can differ.
        w.resize(900, 10 + 4 * lh + lh / 2 + 2 * w.frameWidth());
        w.show();
        QApplication::setActiveWindow(&w);
        w.setFocus();
        // Focus arrives through the event loop, so it has to be waited for. A timeout only warns
        // and the test goes on.
        if (!QTest::qWaitFor([&] { return w.hasFocus(); }))
            qWarning("no focus");
        return w;
    }

  private slots:
    // The progress popup keeps its position in the settings: not in the user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Runs after failed tests too, so no control, selection or running scroll is carried into the
    // next one.
    void cleanup() { m_pWidget.reset(); }

    // Starts from zeros so that each typed digit can be seen alone: 'A' makes the first byte A0,
    // '5' makes it A5 and moves the caret to the next byte. Changed is emitted once per digit, not
    // once per byte.
    void typingOverwritesNibbles() {
        CHexEditBase& w = Make(std::vector<uint8_t>(4, 0));
        QSignalSpy spy(&w, &CHexEditBase::Changed);
        QTest::keyClick(&w, 'A');
        QTest::keyClick(&w, '5');
        QCOMPARE(Bytes(w)[0], uint8_t(0xA5));
        QCOMPARE(w.GetCaretIndex(), 1u);
        QVERIFY(w.IsCaretOnHighNibble());
        QCOMPARE(spy.count(), 2);
        // Other characters are ignored; lower case digits count.
        QTest::keyClicks(&w, "g z");
        QCOMPARE(spy.count(), 2);
        QTest::keyClicks(&w, "c");
        // Only the high nibble was typed, so the low one keeps its old zero.
        QCOMPARE(Bytes(w)[1], uint8_t(0xC0));
        // The last nibble of the data keeps the caret on the last byte.
        w.SetCaret(3, false);
        QTest::keyClick(&w, 'f');
        QCOMPARE(Bytes(w)[3], uint8_t(0x0F));
        QCOMPARE(w.GetCaretIndex(), 3u);
        // Four accepted digits so far: A, 5, c and f. The rejected characters added nothing.
        QCOMPARE(spy.count(), 4);
        // Backspace must leave the data as it is; an overwriting editor has nothing to delete.
        QTest::keyClick(&w, Qt::Key_Backspace);
        QCOMPARE(Bytes(w), (std::vector<uint8_t>{0xA5, 0xC0, 0x00, 0x0F}));
        w.SetReadOnly(true);
        QTest::keyClick(&w, '1');
        QCOMPARE(Bytes(w)[3], uint8_t(0x0F));
        QCOMPARE(spy.count(), 4);
    }

    void navigationTable() {
        CHexEditBase& w = Make(Counting(100));
        // The targets in the table below are worked out for rows of 16 bytes.
        QCOMPARE(w.GetBytesPerRow(), 16u);
        const int nDrawn = w.GetDrawnRows();
        // With fewer than two drawn rows a page would be zero bytes long. The 100 bytes fill seven
        // rows, so fewer than seven drawn rows keep one PageDown from the start short of the end.
        QVERIFY(nDrawn >= 2 && nDrawn < 7);
        // A page is one row less than what is drawn: five drawn rows give 4 * 16 = 64 bytes.
        const uint32_t nPage = uint32_t(nDrawn - 1) * 16;
        struct {
            uint32_t nFrom;
            bool bHighFrom;
            int nKey;
            uint32_t nTo;
            bool bHighTo;
        } const cases[] = {
            {0, true, Qt::Key_Left, 0, true},
            {0, true, Qt::Key_Right, 0, false},
            {0, false, Qt::Key_Right, 1, true},
            {1, true, Qt::Key_Left, 0, false},
            {0, false, Qt::Key_Left, 0, true},
            {99, false, Qt::Key_Right, 99, false},
            {99, true, Qt::Key_Right, 99, false},
            {20, true, Qt::Key_Up, 4, true},
            {5, false, Qt::Key_Up, 0, false},
            {20, false, Qt::Key_Down, 36, false},
            {90, true, Qt::Key_Down, 99, true},
            {50, false, Qt::Key_Home, 0, true},
            {50, true, Qt::Key_End, 99, false},
            {0, true, Qt::Key_PageDown, nPage, true},
            {2, false, Qt::Key_PageDown, std::min(99u, 2 + 2 * nPage), false}, // two presses
            {99, true, Qt::Key_PageUp, 99 - nPage, true},
            {10, true, Qt::Key_PageUp, 0, true},
        };
        // Moves keep the nibble, except that Home goes to the first digit and End to the last. A
        // move past either end stops at the first or last byte: Up from 5 gives 0, and Down from
        // 90 would be 106 and gives 99.
        for (const auto& c : cases) {
            w.SetCaret(c.nFrom, c.bHighFrom);
            QTest::keyClick(&w, Qt::Key(c.nKey));
            // Picks out the one case that needs a second press. With 64-byte pages it goes from 2
            // to 66, then to 130, which is cut to 99.
            if (c.nTo == std::min(99u, 2 + 2 * nPage) && c.nFrom == 2)
                QTest::keyClick(&w, Qt::Key(c.nKey));
            QCOMPARE(w.GetCaretIndex(), c.nTo);
            QCOMPARE(w.IsCaretOnHighNibble(), c.bHighTo);
            // The caret row is in view.
            const uint32_t nRow = c.nTo / 16;
            QVERIFY(nRow >= w.GetTopRow() && nRow < w.GetTopRow() + uint32_t(w.GetVisibleRows()));
        }
    }

    // One selection is grown, shrunk and turned around its anchor at byte 10, so each step depends
    // on the caret the step before left behind.
    void shiftSelectionRunsFromTheAnchor() {
        CHexEditBase& w = Make(Counting(100));
        uint32_t s = 0, e = 0;
        w.SetCaret(10, true);
        QTest::keyClick(&w, Qt::Key_Right, Qt::ShiftModifier);
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 10u);
        // The first press only moves from the high to the low nibble of byte 10, yet that byte
        // already counts as selected.
        QCOMPARE(e, 10u);
        QTest::keyClick(&w, Qt::Key_Right, Qt::ShiftModifier);
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(e, 11u);
        // From the high nibble of 11 the four presses pass 10 low, 10 high and 9 low and end at 9
        // high.
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(&w, Qt::Key_Left, Qt::ShiftModifier);
        QVERIFY(w.GetSelection(s, e)); // the caret went back past the anchor
        QCOMPARE(s, 9u);
        QCOMPARE(e, 10u);
        // The caret goes from 9 to 25, crossing the anchor again, so byte 10 becomes the start
        // instead of the end.
        QTest::keyClick(&w, Qt::Key_Down, Qt::ShiftModifier);
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 10u);
        QCOMPARE(e, 25u);
        QTest::keyClick(&w, Qt::Key_End, Qt::ShiftModifier);
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 10u);
        QCOMPARE(e, 99u);
        // Without Shift the selection is dropped. The caret stays on byte 99, moving from its low
        // to its high nibble, and is the anchor for the next step.
        QTest::keyClick(&w, Qt::Key_Left);
        QVERIFY(!w.GetSelection(s, e));
        // A new Shift move anchors at the caret of that moment.
        QTest::keyClick(&w, Qt::Key_Home, Qt::ShiftModifier);
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 0u);
        QCOMPARE(e, 99u);
    }

    void pasteOverwritesAndNeverInserts() {
        CHexEditBase& w = Make(std::vector<uint8_t>(32, 0xEE));
        QSignalSpy spy(&w, &CHexEditBase::Changed);
        // Ten bytes are offered at offset 28 of 32, so only the first four fit and the rest are
        // dropped.
        PutBinaryOnClipboard(QByteArray("0123456789"), 10);
        // The caret is put on the low nibble to show that a paste still overwrites whole bytes.
        w.SetCaret(28, false);
        QTest::keyClick(&w, Qt::Key_V, Qt::ControlModifier);
        auto v = Bytes(w);
        QCOMPARE(v.size(), size_t(32));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(v.data()) + 24, 8), QByteArray("\xEE\xEE\xEE\xEE"
                                                                                         "0123"));
        uint32_t s = 0, e = 0;
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 28u);
        QCOMPARE(e, 31u);
        QCOMPARE(w.GetCaretIndex(), 31u);
        // One notification for the whole paste, however many bytes it changed.
        QCOMPARE(spy.count(), 1);

        // A selection gives the start; a count larger than what the clipboard holds is cut.
        w.SetSelection(2, 5);
        PutBinaryOnClipboard(QByteArray("abc"), 1000);
        w.OnPaste();
        v = Bytes(w);
        // The selection covers four bytes but the clipboard holds three: bytes 2 to 4 are replaced
        // and byte 5 keeps EE.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(v.data()), 6), QByteArray("\xEE\xEE"
                                                                                    "abc\xEE"));
        QCOMPARE(spy.count(), 2);
        // Nothing to paste: no change, no notification.
        PutBinaryOnClipboard(QByteArray(), 0);
        w.OnPaste();
        QCOMPARE(spy.count(), 2);
        w.SetReadOnly(true);
        PutBinaryOnClipboard(QByteArray("zz"), 2);
        w.OnPaste();
        // Compared with the copy taken after the last paste that changed something.
        QCOMPARE(Bytes(w), v);
        QVERIFY(!MenuState(w)["Paste"]);
    }

    void copiedTextFollowsTheRows() {
        CHexEditBase& w = Make(Counting(64));
        struct {
            uint32_t nStart, nEnd;
            QString strText;
        } const cases[] = {
            // Starts mid-row and runs over more than a row: aligned to the view's columns.
            {14, 33,
             QString(42, ' ') + "0E 0F\r\n10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\r\n20 21\r\n"},
            // No longer than a row plus one: lines counted from the selection's start.
            {14, 20, "0E 0F 10 11 12 13 14\r\n"},
            {14, 30, "0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D\r\n1E\r\n"},
            {63, 63, "3F\r\n"},
        };
        // A byte takes three characters, so a start in column 14 is indented by 14 * 3 = 42
        // blanks. Bytes 14 to 33 are 20, more than 17, and break where the view's rows do; 14 to
        // 30 are exactly 17 and break after 16 bytes counted from the start.
        for (const auto& c : cases) {
            w.SetSelection(c.nStart, c.nEnd);
            QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier);
            const QMimeData* pMime = QGuiApplication::clipboard()->mimeData();
            QVERIFY(pMime);
            QCOMPARE(pMime->text(), c.strText);
            // The same copy also carries the binary format: four bytes of count and then the raw
            // bytes, 4 + 7 = 11 for the selection 14 to 20.
            QByteArray binary = pMime->data(QLatin1String(CHexEditBase::kBinaryDataFormat));
            const uint32_t nCount = c.nEnd - c.nStart + 1;
            QCOMPARE(binary.size(), qsizetype(4 + nCount));
            QCOMPARE(binary.left(4), QByteArray(reinterpret_cast<const char*>(&nCount), 4));
            // The data counts up from zero, so payload byte i must equal the selection's start
            // plus i.
            for (uint32_t i = 0; i < nCount; ++i)
                QCOMPARE(uint8_t(binary[4 + i]), uint8_t(c.nStart + i));
        }
    }

    void contextMenuRules() {
        CHexEditBase& w = Make(Counting(64));
        // An earlier test may have left binary data behind, which would enable Paste.
        QGuiApplication::clipboard()->clear();
        auto state = MenuState(w);
        QVERIFY(state["Copy|Paste|Copy To File...|Select All"]);
        QVERIFY(!state["Copy"] && !state["Paste"] && !state["Copy To File..."] && state["Select All"]);
        QTest::keyClick(&w, Qt::Key_A, Qt::ControlModifier);
        uint32_t s = 0, e = 0;
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 0u);
        QCOMPARE(e, 63u);
        // Text alone does not enable Paste; the binary format has to be there, as it is after
        // OnCopy below.
        QGuiApplication::clipboard()->setText("text only");
        state = MenuState(w);
        QVERIFY(state["Copy"] && !state["Paste"] && state["Copy To File..."]);
        w.OnCopy();
        QVERIFY(MenuState(w)["Paste"]);
    }

    void dumpOfOneMiBSelection() {
        std::vector<uint8_t> data(1 << 20);
        // The first term repeats every 256 bytes; the second adds one for each 4096-byte block, so
        // all 256 blocks differ and one written twice or in the wrong place would be noticed.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
        CHexEditBase& w = Make(data);
        CTempDir dir;
        const QString strFile = QString::fromStdString(dir.File("sel.bin"));
        QVERIFY(!w.DumpSelectionToFile(strFile)); // needs a selection
        QVERIFY(!w.IsDumping());
        QSignalSpy ended(&w, &CHexEditBase::DumpEnded);
        w.OnSelectAll();
        QVERIFY(w.DumpSelectionToFile(strFile));
        // The file is written on a worker; a second dump meanwhile is refused, and an edit made
        // meanwhile is not in the file.
        QVERIFY(w.IsDumping());
        QVERIFY(!w.DumpSelectionToFile(strFile));
        // Ctrl+Home puts the caret on byte 0, so the two digits typed next turn it into FF while
        // the dump is under way.
        QTest::keyClick(&w, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClicks(&w, "ff");
        uint8_t byFirst = 0;
        // GetData returns the full length even when asked for one byte. The original byte 0 is 0,
        // so the edit really makes the content differ from what the file must hold.
        QVERIFY(w.GetData(&byFirst, 1) == data.size() && byFirst == 0xFF && data[0] != 0xFF);
        // Waits with the event loop running, so that the end of the dump can be signalled. The
        // count of one also shows that the refused second dump reported no end of its own.
        QTRY_COMPARE(ended.count(), 1);
        QVERIFY(!w.IsDumping());
        QCOMPARE(ended[0][0].toBool(), true);
        std::ifstream f(strFile.toStdString(), std::ios::binary);
        std::vector<uint8_t> file{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        QVERIFY(file == data);

        // A part selection; a file that cannot be created is reported, not passed over.
        w.SetSelection(100, 199);
        QVERIFY(w.DumpSelectionToFile(strFile));
        QTRY_COMPARE(ended.count(), 2);
        std::ifstream f2(strFile.toStdString(), std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(f2), std::istreambuf_iterator<char>());
        // Both ends of the selection are included, so 100 to 199 is 100 bytes and the iterator
        // range ends at 200.
        QVERIFY(file == std::vector<uint8_t>(data.begin() + 100, data.begin() + 200));
        int nBoxes = 0;
        // Answers the message box in place of a user; a real one would hold up the test. The
        // handler refers to a local counter, so it is taken out again before the test returns.
        SetMessageBoxHandler([&](const MESSAGE_BOX_REQUEST&) {
            ++nBoxes;
            return QMessageBox::Ok;
        });
        // The call still returns true, because the dump was started. The failure shows later, as
        // one message box and a false in DumpEnded.
        QVERIFY(w.DumpSelectionToFile(QString::fromStdString(dir.File("no/such/dir.bin"))));
        QTRY_COMPARE(ended.count(), 3);
        SetMessageBoxHandler({});
        QCOMPARE(nBoxes, 1);
        QCOMPARE(ended[2][0].toBool(), false);
    }

    // Sends every kind of input to a control without data and only then checks that nothing moved,
    // was selected or was reported as changed. A and 5 are in the key list because they would be
    // valid digits.
    void emptyControlIgnoresInput() {
        CHexEditBase& w = Make({});
        QSignalSpy spy(&w, &CHexEditBase::Changed);
        PutBinaryOnClipboard(QByteArray("xy"), 2);
        for (int nKey : {Qt::Key_Right, Qt::Key_Down, Qt::Key_End, Qt::Key_PageDown, Qt::Key_A, Qt::Key_5})
            QTest::keyClick(&w, Qt::Key(nKey));
        QTest::keyClick(&w, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(&w, Qt::Key_A, Qt::ControlModifier);
        QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, QPoint(40, 20));
        QTest::mouseDClick(w.viewport(), Qt::LeftButton, {}, QPoint(40, 20));
        // Two wheel notches down, at 120 units each.
        QWheelEvent wheel(QPointF(30, 30), w.viewport()->mapToGlobal(QPointF(30, 30)), QPoint(),
                          QPoint(0, -240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w.viewport(), &wheel);
        w.verticalScrollBar()->setValue(5);
        w.OnPaste();
        w.OnSelectAll();
        w.OnCopy();
        QCOMPARE(spy.count(), 0);
        QCOMPARE(w.GetCaretIndex(), 0u);
        QCOMPARE(w.GetTopRow(), 0u);
        uint32_t s = 0, e = 0, nIndex = 0;
        bool bHigh = true;
        QVERIFY(!w.GetSelection(s, e));
        QVERIFY(!w.HitTest(QPoint(40, 20), nIndex, bHigh));
        QCOMPARE(w.GetData(nullptr, 0), 0u);
        QVERIFY(w.CaretRect().isEmpty());
        // Only the background is painted.
        QImage img(w.viewport()->size(), QImage::Format_RGB32);
        w.viewport()->render(&img);
        // Every third pixel in each direction is enough to catch drawn text and keeps the loop
        // short.
        for (int y = 0; y < img.height(); y += 3)
            for (int x = 0; x < img.width(); x += 3)
                QCOMPARE(QColor(img.pixel(x, y)), QColor(210, 210, 210));
    }

    void clickHitTest() {
        CHexEditBase& w = Make(Counting(40), true);
        const int cw = w.GetCharWidth(), lh = w.GetLineHeight();
        const int x0 = w.GetHexColumnLeft();
        QCOMPARE(x0, 5 + 8 * cw + 5); // inset, then eight address digits and the gap
        // The middle of a character cell. Each byte takes three cells, two digits and a blank, so
        // cell 6 of row 1 is column 2, byte 18.
        auto ptCell = [&](int nRow, int nCell) {
            return QPoint(x0 + nCell * cw + cw / 2, 5 + nRow * lh + lh / 2);
        };
        struct {
            QPoint pt;
            uint32_t nIndex;
            bool bHigh;
        } const cases[] = {
            {ptCell(1, 6), 18, true},         // row 1, column 2, first digit
            {ptCell(1, 7), 18, false},        // second digit
            {ptCell(1, 8), 18, false},        // the blank after it
            {ptCell(0, 45), 15, true},        // last column
            {QPoint(2, 5 + lh / 2), 0, true}, // left of the column: clamped into it
            {QPoint(899, 5 + lh / 2), 15, false},
            {ptCell(2, 30), 39, false}, // past the end of the data: the last byte
            {ptCell(3, 0), 39, false},
            {QPoint(x0 + 1, -20), 0, true}, // above the rows
        };
        // A click always lands on a byte. Cell 30 of row 2 would be byte 2 * 16 + 10 = 42, past
        // the last one, so it gives the low nibble of byte 39.
        for (const auto& c : cases) {
            QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, c.pt);
            QCOMPARE(w.GetCaretIndex(), c.nIndex);
            QCOMPARE(w.IsCaretOnHighNibble(), c.bHigh);
            const QRect rc = w.CaretRect();
            QVERIFY(!rc.isEmpty());
            // The caret stands on the digit that was hit: byte 18 is in column 2, so its low digit
            // is 3 * 2 + 1 = 7 cells from the column's left edge.
            QCOMPARE(rc.left(), x0 + cw * (3 * int(c.nIndex % 16) + (c.bHigh ? 0 : 1)));
        }
        // Without the address column the hexadecimal column starts right after the inset.
        w.SetShowAddress(false);
        QCOMPARE(w.GetHexColumnLeft(), 5);
        // Dragging selects from the anchor to the byte under the pointer.
        w.SetShowAddress(true);
        // Cell 3 of row 0 is byte 1 and cell 9 of row 2 is byte 2 * 16 + 3 = 35.
        QTest::mousePress(w.viewport(), Qt::LeftButton, {}, ptCell(0, 3));
        QTest::mouseMove(w.viewport(), ptCell(2, 9));
        QTest::mouseRelease(w.viewport(), Qt::LeftButton, {}, ptCell(2, 9));
        uint32_t s = 0, e = 0;
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 1u);
        QCOMPARE(e, 35u);
        // A click clears it; a double click selects one byte.
        QTest::mouseClick(w.viewport(), Qt::LeftButton, {}, ptCell(0, 0));
        QVERIFY(!w.GetSelection(s, e));
        QTest::mouseDClick(w.viewport(), Qt::LeftButton, {}, ptCell(1, 0));
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 16u);
        QCOMPARE(e, 16u);
    }

    void wheelAndScrollBarsMoveRows() {
        CHexEditBase& w = Make(Counting(4096));
        // Three notches of 120 units, each of which moves the view by one row.
        QWheelEvent wheel(QPointF(30, 30), w.viewport()->mapToGlobal(QPointF(30, 30)), QPoint(),
                          QPoint(0, -360), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w.viewport(), &wheel);
        QCOMPARE(w.GetTopRow(), 3u);
        QScrollBar* pBar = w.verticalScrollBar();
        QCOMPARE(pBar->value(), 3);
        // 4096 bytes make 256 rows, and the bar ends where the last of them is the last fully
        // visible one.
        QCOMPARE(pBar->maximum(), 256 - w.GetVisibleRows());
        pBar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCOMPARE(w.GetTopRow(), 3u + uint32_t(w.GetVisibleRows()));
        pBar->setValue(pBar->maximum());
        QCOMPARE(w.GetTopRow(), uint32_t(256 - w.GetVisibleRows()));
        // The caret is brought back into view by the keyboard.
        QTest::keyClick(&w, Qt::Key_Home);
        QCOMPARE(w.GetTopRow(), 0u);
    }

    // New data (the next window of the disk) shows its first row, where the caret is.
    void newDataStartsAtTheTop() {
        CHexEditBase& w = Make(Counting(4096));
        // Scrolled to the end first; otherwise a top row of 0 afterwards would prove nothing.
        w.verticalScrollBar()->setValue(w.verticalScrollBar()->maximum());
        QVERIFY(w.GetTopRow() > 0);
        const std::vector<uint8_t> next = Counting(4096);
        w.SetData(next.data(), uint32_t(next.size()));
        QCOMPARE(w.GetTopRow(), 0u);
        QCOMPARE(w.verticalScrollBar()->value(), 0);
    }

    // A row is drawn as one string: its last digit must end inside the hexadecimal column, also
    // with fonts whose advance is not a whole number of pixels.
    void rowsKeepToTheirColumns() {
        CHexEditBase& w = Make(std::vector<uint8_t>(64, 0x88), true);
        w.SetShowAscii(true);
        const int cw = w.GetCharWidth();
        // Sixteen bytes of three cells less the blank after the last one: 47 cells.
        const int nHexEnd = w.GetHexColumnLeft() + cw * (3 * 16 - 1);
        QImage img(w.viewport()->size(), QImage::Format_RGB32);
        w.viewport()->render(&img);
        const int y0 = 5, y1 = 5 + 2 * w.GetLineHeight();
        // The five pixels after the last digit must show plain background in both sampled rows. A
        // row drawn wider than its cells would leave ink here.
        for (int x = nHexEnd; x < nHexEnd + 5; ++x)
            for (int y = y0; y < y1; ++y)
                QCOMPARE(QColor(img.pixel(x, y)), QColor(180, 210, 190));
        bool bInk = false; // and the last digit is there, right before it
        // Without this the check above would also pass if no digits were drawn at all.
        for (int x = nHexEnd - cw; x < nHexEnd && !bInk; ++x)
            for (int y = y0; y < y1 && !bInk; ++y)
                bInk = QColor(img.pixel(x, y)) != QColor(180, 210, 190);
        QVERIFY(bInk);
    }

    void onlyFixedPitchFontsAreTaken() {
        CHexEditBase& w = Make(Counting(64));
        QVERIFY(EqualAdvances(w.font()));
        QFont proportional(QStringLiteral("DejaVu Sans"));
        proportional.setStyleHint(QFont::SansSerif);
        // Font matching may substitute a fixed-pitch font for the one asked for, and then there is
        // nothing to refuse.
        if (EqualAdvances(proportional))
            QSKIP("no proportional font on this machine");
        w.setFont(proportional);
        QVERIFY(EqualAdvances(w.font()));
        // Made from the font the control kept, so it has a fixed pitch and must be accepted.
        QFont larger = w.font();
        larger.setPointSize(larger.pointSize() * 2);
        const int nOldHeight = w.GetLineHeight();
        w.setFont(larger);
        QVERIFY(w.GetLineHeight() > nOldHeight); // the layout follows the font
    }

    void dragBelowTheRowsScrollsAndSelects() {
        CHexEditBase& w = Make(Counting(4096));
        const int lh = w.GetLineHeight();
        const QPoint ptStart(w.GetHexColumnLeft() + 1, 5 + lh / 2);
        QTest::mousePress(w.viewport(), Qt::LeftButton, {}, ptStart);
        QTest::mouseMove(w.viewport(), QPoint(ptStart.x(), w.viewport()->height() + 40));
        // No further mouse event is sent, so the rows have to go on scrolling by themselves while
        // the button is held below the view.
        QTRY_VERIFY(w.GetTopRow() >= 3);
        uint32_t s = 0, e = 0;
        QVERIFY(w.GetSelection(s, e));
        QCOMPARE(s, 0u);
        // The selection has to keep up with the scrolling and reach at least the last visible row.
        QVERIFY(e / 16 >= w.GetTopRow() + uint32_t(w.GetVisibleRows()) - 1);
        QTest::mouseRelease(w.viewport(), Qt::LeftButton, {},
                            QPoint(ptStart.x(), w.viewport()->height() + 40));
        const uint32_t nTop = w.GetTopRow();
        QTest::qWait(50);
        QCOMPARE(w.GetTopRow(), nTop); // button up stops the scrolling
    }

    void caretStaysInViewHorizontally() {
        CHexEditBase& w = Make(Counting(64), true);
        w.SetShowAscii(true);
        // Twenty characters are far fewer than the 47 cells of the hexadecimal column alone, so
        // the view must scroll sideways.
        w.resize(20 * w.GetCharWidth(), w.height());
        // Lets the resize take effect before the key press relies on the new width.
        QApplication::processEvents();
        // Goes to the low digit of byte 63, the last digit of a full row and so the one farthest
        // to the right.
        QTest::keyClick(&w, Qt::Key_End);
        const QRect rc = w.CaretRect();
        QVERIFY(!rc.isEmpty());
        QVERIFY(w.horizontalScrollBar()->value() > 0);
        QVERIFY(rc.right() <= w.viewport()->width());
        QTest::keyClick(&w, Qt::Key_Home);
        // Scrolled back just far enough: the first digit sits at the left edge of the text.
        QCOMPARE(w.CaretRect().left(), 5);
        // The digit column starts at 5 + 8 characters + 5, so bringing it to 5 takes a scroll of 8
        // characters and 5 pixels, within the limit of 10 characters.
        QVERIFY(w.horizontalScrollBar()->value() < 10 * w.GetCharWidth());
    }
};

// Supplies main, which creates the QApplication the widgets need and runs the slots. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(HexEditTest)
#include "HexEditTest.moc"
