#include "clap/ClapWrapper.h"

#include <gtest/gtest.h>

namespace {
namespace TONEWELL_UNITY_ID {

using tonewell::clap::ClapPlayHead;

clap_event_transport_t Transport(uint32_t flags) {
    clap_event_transport_t t{};
    t.header = {sizeof(t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    t.flags = flags;
    t.tempo = 90.0;
    t.song_pos_beats = 5 * CLAP_BEATTIME_FACTOR / 2;   // 2.5 beats
    t.song_pos_seconds = 3 * CLAP_SECTIME_FACTOR / 4;  // 0.75 s
    t.bar_start = 2 * CLAP_BEATTIME_FACTOR;
    t.bar_number = 1;
    t.tsig_num = 3;
    t.tsig_denom = 4;
    return t;
}

TEST(ClapPlayHead, NoTransportGivesNoPosition) {
    ClapPlayHead head;
    EXPECT_FALSE(head.getPosition().hasValue());
}

TEST(ClapPlayHead, ReportsOnlyWhatTheHostFlagged) {
    ClapPlayHead head;
    auto all = Transport(CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE
                         | CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING);
    head.Set(&all);
    auto pos = head.getPosition();
    ASSERT_TRUE(pos.hasValue());
    EXPECT_TRUE(pos->getIsPlaying());
    ASSERT_TRUE(pos->getBpm().hasValue());
    EXPECT_DOUBLE_EQ(*pos->getBpm(), 90.0);
    ASSERT_TRUE(pos->getPpqPosition().hasValue());
    EXPECT_DOUBLE_EQ(*pos->getPpqPosition(), 2.5);
    EXPECT_DOUBLE_EQ(*pos->getPpqPositionOfLastBarStart(), 2.0);
    EXPECT_DOUBLE_EQ(*pos->getTimeInSeconds(), 0.75);
    ASSERT_TRUE(pos->getTimeSignature().hasValue());
    EXPECT_EQ(pos->getTimeSignature()->numerator, 3);
    EXPECT_EQ(pos->getTimeSignature()->denominator, 4);

    // A host without tempo: the processor must see "no tempo", not 90 or 0.
    auto none = Transport(0);
    head.Set(&none);
    pos = head.getPosition();
    ASSERT_TRUE(pos.hasValue());
    EXPECT_FALSE(pos->getBpm().hasValue());
    EXPECT_FALSE(pos->getPpqPosition().hasValue());
    EXPECT_FALSE(pos->getTimeSignature().hasValue());
    EXPECT_FALSE(pos->getIsPlaying());
}

// A host block the wrapper runs in pieces: each piece reads its own place on the timeline,
// whole samples on from the block's, so what follows the transport does not see the block
// start again at every piece.
TEST(ClapPlayHead, EachPieceOfASplitBlockHasItsOwnPosition) {
    ClapPlayHead head;
    auto rolling = Transport(CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_IS_PLAYING);
    head.Set(&rolling);
    for (const uint32_t offset : {0u, 512u, 1536u}) {
        SCOPED_TRACE(offset);
        head.SetOffset(offset, 48000.0);
        const auto pos = head.getPosition();
        ASSERT_TRUE(pos.hasValue());
        ASSERT_TRUE(pos->getTimeInSamples().hasValue());
        EXPECT_EQ(*pos->getTimeInSamples(), 36000 + static_cast<int64_t>(offset));
        EXPECT_DOUBLE_EQ(*pos->getTimeInSeconds(), 0.75 + offset / 48000.0);
    }
    // Without a seconds timeline there is no position to give.
    auto beatsOnly = Transport(CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_IS_PLAYING);
    head.Set(&beatsOnly);
    const auto pos = head.getPosition();
    ASSERT_TRUE(pos.hasValue());
    EXPECT_FALSE(pos->getTimeInSamples().hasValue());
    EXPECT_FALSE(pos->getTimeInSeconds().hasValue());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
