// Which card a result of this session belongs to: the card's own CID wherever it shows, else the
// image file behind a disk, else the node with the bus's strings; never a card of another size.
#include "check/SessionResults.h"

#include <gtest/gtest.h>

namespace {

// Builds a card that differs from others only in what the caller passes. A serial of 0 means no
// CID could be read, an inode of 0 means no image file behind the node; size and bus strings are
// the same for all.
SESSION_CARD_ID Card(const std::string& strNode, uint32_t nCidSerial, uint64_t nInode) {
    SESSION_CARD_ID id;
    id.identity.strNode = strNode;
    id.identity.nSize = 32ull << 20;
    id.identity.nSectorSize = 512;
    id.identity.strVendor = "Generic";
    id.identity.strProduct = "Card Reader";
    id.identity.strSerial = "000000001";
    if (nInode) {
        // The device number is the same for all images, so two of them differ by inode alone.
        id.identity.nFileDevice = 2049;
        id.identity.nFileInode = nInode;
    }
    if (nCidSerial) {
        // Maker, OEM and product are the same on all cards with a CID; only the serial tells them
        // apart.
        id.card.bFound = id.card.bCid = true;
        id.card.nMakerId = 3;
        id.card.strOem = "SD";
        id.card.strProduct = "SU08G";
        id.card.nSerial = nCidSerial;
    }
    return id;
}

} // namespace

TEST(SessionResults, TellsCardsApartByTheirIdentity) {
    SESSION_CARD_ID otherSize = Card("/dev/sdb", 0, 0);
    // 64 MiB against 32 MiB, with node and strings equal, so size alone must separate the two.
    otherSize.identity.nSize *= 2;
    SESSION_CARD_ID otherSerial = Card("/dev/sdb", 0, 0);
    otherSerial.identity.strSerial = "000000002";
    const struct {
        const char* pszCase;
        SESSION_CARD_ID a, b;
        bool bSame;
    } kCases[] = {
        {"the same CID in another slot", Card("/dev/mmcblk0", 0x1234, 0), Card("/dev/mmcblk1", 0x1234, 0),
         true},
        {"another CID in the same slot", Card("/dev/mmcblk0", 0x1234, 0), Card("/dev/mmcblk0", 0x5678, 0),
         false},
        {"a CID against none", Card("/dev/mmcblk0", 0x1234, 0), Card("/dev/mmcblk0", 0, 0), false},
        {"one image on two loop devices", Card("/dev/loop3", 0, 77), Card("/dev/loop5", 0, 77), true},
        {"two images on one loop device", Card("/dev/loop3", 0, 77), Card("/dev/loop3", 0, 78), false},
        {"the same reader and strings", Card("/dev/sdb", 0, 0), Card("/dev/sdb", 0, 0), true},
        {"the same strings in another node", Card("/dev/sdb", 0, 0), Card("/dev/sdc", 0, 0), false},
        {"another serial in the same node", Card("/dev/sdb", 0, 0), otherSerial, false},
        {"another size in the same node", Card("/dev/sdb", 0, 0), otherSize, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(SameSessionCard(c.a, c.b), c.bSame) << c.pszCase;
        // The answer must not depend on which card comes first, which matters most for uneven
        // pairs such as a CID against none.
        EXPECT_EQ(SameSessionCard(c.b, c.a), c.bSame) << c.pszCase << " (the other way round)";
    }
}
