#pragma once

// Picture resources of the program (resources/vornik.qrc). The numbers are the names pages use
// with CGradientButton::SetBitmap and LoadBitmapResource.
enum : int {
    IDI_VORNIK = 128,    // application icon
    IDB_LOG_ICONS = 130, // the event log's three 16 x 16 icons side by side: info, warning, error
    IDB_STOP = 144,      // red stop sign
    IDB_OPTIONS = 147,   // grey spanner
    IDB_PAUSE = 150,     // two green bars
    IDB_START = 151,     // green triangle
    IDB_REFRESH = 153,   // binoculars
    IDB_EXIT = 155,      // red cross
    IDB_RESUME = 156,    // two green bars and a triangle
    IDB_QTEST = 159,     // yellow lightning bolt
    IDB_HELP = 161,      // blue help sign
    IDB_EXPORT = 166,    // floppy disk
};
