#pragma once

#include "common/Ask.h"

#include <istream>
#include <ostream>

// Questions on the terminal, the one rule for every command: --yes answers yes without asking (and prints
// nothing); otherwise "y" or "yes" (any case) typed on a terminal is yes, and anything else, end of input or
// a standard input that is not a terminal is no. Questions and notices go to stderr, so stdout keeps only the
// command's results.
class CTerminalAsker : public CAsker {
  public:
    explicit CTerminalAsker(bool bYes);
    // For tests: answers read from `in`, treated as a terminal when bTerminal.
    CTerminalAsker(bool bYes, std::istream& in, std::ostream& err, bool bTerminal);

    bool Ask(const ASK_MESSAGE& message) override;
    void Tell(const ASK_MESSAGE& message) override;

  private:
    bool m_bYes;
    std::istream& m_in;
    std::ostream& m_err;
    bool m_bTerminal;
};
