/*
 * Pins down how a Block moves its position and raises its end flag, over storage it allocates
 * itself or memory the caller lends. The tests place the position with seek, transfer bytes with
 * read, write or the shift operators, then check position, flag and content. The flag outlives a
 * transfer and is cleared by seek, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ravlin/buffer.h"

namespace {

TEST(Block, NewBlockIsEmptyAtTheStart) {
    Block block(8);
    EXPECT_EQ(block.pos(), 0u);
    EXPECT_EQ(block.size(), 8u);
    EXPECT_EQ(block.left(), 8u);
    EXPECT_FALSE(block.eof());
    EXPECT_EQ(block.cur(), block.begin());
    EXPECT_EQ(block.end(), block.begin() + 8);
}

// A short read that still delivers bytes keeps the end flag clear; a short
// write always sets it.
TEST(Block, ShortReadAndShortWriteNearTheEnd) {
    unsigned char storage[4] = {1, 2, 3, 4};
    Block block(storage, 4);
    block.seek(2);
    unsigned char out[3] = {};
    EXPECT_EQ(block.read(out, 3), 2u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(block.pos(), 4u);
    EXPECT_FALSE(block.eof());
    EXPECT_EQ(block.read(out, 1), 0u);
    EXPECT_TRUE(block.eof());

    // Seeking back also clears the flag raised by the read that got nothing, so the flag checked
    // below comes from the write alone.
    block.seek(2);
    const unsigned char in[3] = {7, 8, 9};
    EXPECT_EQ(block.write(in, 3), 2u);
    EXPECT_EQ(block.pos(), 4u);
    EXPECT_TRUE(block.eof());
    EXPECT_EQ(storage[2], 7);
    EXPECT_EQ(storage[3], 8);
}

TEST(Block, ZeroLengthTransfersAtTheEndLeaveTheFlag) {
    Block block(2);
    block.seek(2);
    EXPECT_EQ(block.read(nullptr, 0), 0u);
    EXPECT_EQ(block.write(nullptr, 0), 0u);
    EXPECT_FALSE(block.eof());
    // A one-byte read at the end raises the flag, so the second pair of empty transfers shows that
    // they do not clear it either.
    unsigned char byte;
    block.read(&byte, 1);
    ASSERT_TRUE(block.eof());
    EXPECT_EQ(block.read(nullptr, 0), 0u);
    EXPECT_EQ(block.write(nullptr, 0), 0u);
    EXPECT_TRUE(block.eof());
}

TEST(Block, SeekClearsTheFlagAndClampsToTheSize) {
    Block block(4);
    unsigned char byte = 0;
    block.seek(4);
    block.write(&byte, 1);
    ASSERT_TRUE(block.eof());
    block.seek(4);
    EXPECT_FALSE(block.eof());
    block.seek(100);
    EXPECT_EQ(block.pos(), 4u);
    EXPECT_EQ(block.left(), 0u);
    EXPECT_FALSE(block.eof());
}

TEST(Block, EmptyBlockRefusesEveryByte) {
    Block block(0u);
    unsigned char byte = 0;
    EXPECT_EQ(block.read(&byte, 1), 0u);
    EXPECT_TRUE(block.eof());
    // Without this seek the flag left by the read would hide whether the write raises it.
    block.seek(0);
    EXPECT_EQ(block.write(&byte, 1), 0u);
    EXPECT_TRUE(block.eof());
}

TEST(Block, ShiftInFillsToTheEndAndLeavesTheSource) {
    unsigned char to[4] = {};
    unsigned char from[6] = {1, 2, 3, 4, 5, 6};
    Block a(to, 4);
    Block b(from, 6);
    b.seek(5);  // the position of the source does not matter
    a.seek(1);
    // Three bytes are free from position 1, so from[0] to from[2] land in to[1] to to[3] and the
    // other three are cut off.
    a << b;
    EXPECT_EQ(a.pos(), 4u);
    EXPECT_TRUE(a.eof());
    EXPECT_EQ(to[1], 1);
    EXPECT_EQ(to[3], 3);
    EXPECT_EQ(b.pos(), 5u);
    EXPECT_FALSE(b.eof());
}

TEST(Block, ShiftOutCutShortFlagsBothAndKeepsThePosition) {
    unsigned char from[6] = {1, 2, 3, 4, 5, 6};
    unsigned char to[4] = {};
    Block a(from, 6);
    Block b(to, 4);
    a.seek(3);
    b.seek(1);
    // The copy starts at from[0] although a stands at 3; b has room for three of the six bytes.
    a >> b;
    EXPECT_EQ(a.pos(), 3u);
    EXPECT_TRUE(a.eof());
    EXPECT_EQ(b.pos(), 4u);
    EXPECT_TRUE(b.eof());
    EXPECT_EQ(std::memcmp(to + 1, from, 3), 0);
}

TEST(Block, ShiftOutThatFitsLeavesTheSourceFlagClear) {
    unsigned char from[2] = {1, 2};
    Block a(from, 2);
    Block b(4);
    a >> b;
    EXPECT_FALSE(a.eof());
    EXPECT_FALSE(b.eof());
    EXPECT_EQ(b.pos(), 2u);
}

// The caller's memory survives the block; ASan checks the owned case.
TEST(Block, DestructionReleasesOnlyOwnedStorage) {
    unsigned char storage[3] = {5, 6, 7};
    { Block borrowed(storage, 3); }
    EXPECT_EQ(storage[0], 5);
    EXPECT_EQ(storage[2], 7);
    { Block owned(16); }
}

}  // namespace
