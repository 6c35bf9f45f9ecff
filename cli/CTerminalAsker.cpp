/*
 * Prints messages as single lines on an error stream and turns one typed line into a yes or no.
 * The one-argument constructor hands the standard streams and the terminal test of standard input
 * to the other one, so both ways of building it share the same code.
 */
#include "cli/CTerminalAsker.h"

#include "common/Text.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <unistd.h>

CTerminalAsker::CTerminalAsker(bool bYes)
    : CTerminalAsker(bYes, std::cin, std::cerr, ::isatty(STDIN_FILENO) == 1) {}

CTerminalAsker::CTerminalAsker(bool bYes, std::istream& in, std::ostream& err, bool bTerminal)
    : m_bYes(bYes), m_in(in), m_err(err), m_bTerminal(bTerminal) {}

bool CTerminalAsker::Ask(const ASK_MESSAGE& message) {
    if (m_bYes)
        return true;
    const std::string strQuestion = OneLine(message.strText) + " [y/N] ";
    if (!m_bTerminal) {
        m_err << strQuestion << "no (no terminal; use --yes)\n";
        return false;
    }
    m_err << strQuestion << std::flush;
    std::string strAnswer;
    if (!std::getline(m_in, strAnswer))
        return false;
    // The cast in the parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(strAnswer.begin(), strAnswer.end(), strAnswer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return strAnswer == "y" || strAnswer == "yes";
}

void CTerminalAsker::Tell(const ASK_MESSAGE& message) {
    m_err << "vornik-cli: " << OneLine(message.strText) << '\n';
}
