#pragma once

#include <string>

// A question or notice a start step puts to the user before it changes anything. The text,
// caption and tone are the ones the window shows; the terminal prints the text only.
struct ASK_MESSAGE {
    enum Tone { Plain, Information, Warning, Question, Error };
    enum Buttons { YesNo, OkCancel };

    std::string strText;
    std::string strCaption = "Vornik";
    Tone eTone = Plain;
    Buttons eButtons = YesNo;
    bool bDefaultNo = false; // No / Cancel is the default button, for questions whose yes risks data
};

// How start steps reach the user. The page answers with message boxes; the command line on the
// terminal, where --yes answers yes and a missing terminal answers no, so a script never blocks
// on a question and never erases a disk it was not told to.
class CAsker {
  public:
    virtual ~CAsker() = default;
    // True for Yes or OK.
    virtual bool Ask(const ASK_MESSAGE& message) = 0;
    // A notice that needs no answer (why a start was refused, for example).
    virtual void Tell(const ASK_MESSAGE& message) = 0;
};
