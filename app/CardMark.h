#pragma once

#include <QColor>
#include <QString>

struct VERDICT;

// What the drive selector and the tab strip say about a card: that a run is going on it, or
// what its last run concluded. Only what a run established earns a word: a clean run that did
// not measure the capacity, or one stopped before it found anything, leaves the card unmarked.
enum class ECardMark { None, Running, Genuine, Fake, Faulty };

// Fake when the capacity is fake (whatever else was found), faulty for any other error, genuine
// only for a complete run without errors that checked the capacity.
ECardMark MarkOfVerdict(const VERDICT& v);
// "running", "genuine", "fake", "faulty"; empty for None.
QString CardMarkText(ECardMark eMark);
QColor CardMarkColor(ECardMark eMark);
