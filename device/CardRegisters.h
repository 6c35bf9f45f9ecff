#pragma once

#include "device/DeviceQuery.h"

#include <cstdint>
#include <string>

// What an SD card says about itself in its registers, as the kernel's mmc driver exposes them
// under the card's sysfs device when it sits in a native slot (USB readers do not pass them on).
// CID: maker, OEM, product, revision, serial, date. SCR: bus widths. SSR: the classes the card
// claims. Each part is filled only when its register could be read and decoded.
struct CARD_REGISTERS {
    bool bFound = false; // the disk is an SD/MMC card with at least its CID or the split attributes

    bool bCid = false;
    uint32_t nMakerId = 0;  // MID
    std::string strOem;     // OID, two ASCII characters
    std::string strProduct; // PNM, five ASCII characters (trimmed)
    uint32_t nRevision = 0; // PRV: high nibble major, low nibble minor
    uint32_t nSerial = 0;   // PSN
    uint32_t nYear = 0;     // MDT
    uint32_t nMonth = 0;

    bool bScr = false;
    uint32_t nSdSpec = 0;    // SD_SPEC (0: 1.0x, 1: 1.10, 2: 2.00 and later with SD_SPEC3/4/X)
    uint32_t nBusWidths = 0; // SD_BUS_WIDTHS: bit 0 = 1 bit, bit 2 = 4 bits

    bool bSsr = false;
    uint32_t nSpeedClass = 0; // as written: 0 = none, 2, 4, 6, 10
    uint32_t nUhsGrade = 0;   // 0 = none, 1 = U1, 3 = U3
    uint32_t nVideoClass = 0; // 0 = none, 6, 10, 30, 60, 90
    uint32_t nAppClass = 0;   // 0 = none, 1 = A1, 2 = A2
};

// Parses the registers from the hex strings sysfs shows (most significant bit first). Any of
// them may be empty; malformed ones are left out.
CARD_REGISTERS DecodeCardRegisters(const std::string& strCid, const std::string& strScr,
                                   const std::string& strSsr);

// Reads them for a disk node (e.g. /dev/mmcblk0) or its partition, from
// <sys>/class/block/<disk>/device. Where there is no cid file the split attributes (manfid,
// oemid, name, prv, serial, date) fill the CID part.
CARD_REGISTERS ReadCardRegisters(const std::string& strDisk, const SYSTEM_ROOTS& roots = {});

// "SanDisk" for the well-known maker ids, else empty.
std::string CardMakerName(uint32_t nMakerId);
// The classes the card claims, e.g. "C10 U3 V30 A2"; empty when it claims none.
std::string ClaimedClasses(const CARD_REGISTERS& regs);
