#pragma once

#include "common/Ask.h"

// Answers yes to every question and hears every message out: for runs whose questions a test
// has settled (erasing its own image, unmounting its own loop device).
class CYesAsker : public CAsker {
  public:
    bool Ask(const ASK_MESSAGE&) override { return true; }
    void Tell(const ASK_MESSAGE&) override {}
};
