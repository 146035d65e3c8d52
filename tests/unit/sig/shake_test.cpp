/*
 * Checks SHAKE128, SHAKE256 and the Keccak permutation beneath them against known answers and
 * against each other. One-shot results are pinned to fixed digests first and then serve as the
 * reference for the incremental sponge and the four-way sponge. The four-way tests run on each
 * instantiated code path and give every instance different data, so mixed-up instances show as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sig/keccak.h"
#include "sig/sig.h"
#include "sig_test_util.hpp"

using namespace sigtest;

namespace {

// Takes at most three parts and hashes them as one concatenated input. Absent parts refer to the
// empty local buffer, which has to outlive the call.
Bytes shake256_of(const std::vector<Bytes>& parts, size_t out_len) {
  Bytes out(out_len);
  const Bytes none;
  const Bytes& a = parts.size() > 0 ? parts[0] : none;
  const Bytes& b = parts.size() > 1 ? parts[1] : none;
  const Bytes& c = parts.size() > 2 ? parts[2] : none;
  shake256_3(out.data(), out.size(), a.data(), a.size(), b.data(), b.size(), c.data(), c.size());
  return out;
}

TEST(Shake, EmptyInputMatchesFips202) {
  Bytes out(32);
  orbel::sig::shake128(out.data(), out.size(), nullptr, 0);
  EXPECT_EQ(to_hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  out = shake256_of({}, 32);
  EXPECT_EQ(to_hex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

TEST(Shake, KnownAnswersAcrossBlockBoundariesAndParts) {
  const auto doc = read_json(fixture("shake_kat.json"));
  int checked = 0;
  for (const auto& c : doc["cases"]) {
    std::vector<Bytes> parts;
    for (const auto& p : c["parts"]) parts.push_back(from_hex(p.get<std::string>()));
    const std::string expected = c["output"];
    // Two hex digits make one byte, so the expected string also sets how much to squeeze: 64
    // digits ask for 32 bytes.
    const size_t out_len = expected.size() / 2;
    Bytes out(out_len);
    if (c["algorithm"] == "shake128") {
      ASSERT_EQ(parts.size(), 1u);
      orbel::sig::shake128(out.data(), out.size(), parts[0].data(), parts[0].size());
    } else {
      out = shake256_of(parts, out_len);
    }
    EXPECT_EQ(to_hex(out), expected) << c["algorithm"] << " case " << checked;
    ++checked;
  }
  EXPECT_GE(checked, 17);
}

// The incremental sponge must not depend on how input and output are cut.
TEST(Shake, PiecewiseAbsorbAndSqueezeMatchOneShot) {
  Bytes in(500);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 1);
  const Bytes whole = shake256_of({in}, 700);
  // Steps one below, equal to and one above the 136-byte rate, plus 1 and 7, move the cuts across
  // block edges. The last piece is shorter: with 137, input pieces start at 0, 137, 274 and 411,
  // leaving 89 bytes.
  for (size_t step : {1u, 7u, 135u, 136u, 137u}) {
    orbel::sig::Shake s(orbel::sig::shake256_rate);
    for (size_t i = 0; i < in.size(); i += step) s.absorb(in.data() + i, std::min(step, in.size() - i));
    Bytes out(700);
    // All input must be absorbed before the first squeeze, which follows with no separate
    // finishing call.
    for (size_t i = 0; i < out.size(); i += step) s.squeeze(out.data() + i, std::min(step, out.size() - i));
    EXPECT_EQ(out, whole) << "step " << step;
  }
}

class KeccakOnEachPath : public OnEachCodePath {};
INSTANTIATE_ON_EACH_CODE_PATH(KeccakOnEachPath);

TEST_P(KeccakOnEachPath, FourWayPermutationMatchesFourSingleOnes) {
  uint64_t single[4][25];
  // Indexed by lane, then instance, the reverse of single: the same lane of all four states sits
  // together in 32 aligned bytes, one AVX2 register.
  alignas(32) uint64_t lanes[25][4];
  // The multipliers run from 1 to 100 and the constant is odd, so all 100 lanes differ and a
  // swapped lane or instance is noticed.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 25; ++i) single[j][i] = lanes[i][j] = 0x9E3779B97F4A7C15ULL * (j * 25 + i + 1);
  for (int j = 0; j < 4; ++j) keccak_f1600(single[j]);
  orbel::sig::keccak_f1600_x4(lanes);
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 25; ++i) ASSERT_EQ(lanes[i][j], single[j][i]) << "instance " << j << " lane " << i;
}

TEST(Keccak, ZeroStatePermutesToKnownFirstLane) {
  uint64_t state[25] = {};
  keccak_f1600(state);
  EXPECT_EQ(state[0], 0xF1258F7940E1DDE7ULL);
}

// Both rates, inputs that end inside the first block, exactly on a block
// boundary and past it, and squeezes of one block then more.
TEST_P(KeccakOnEachPath, FourWaySpongeMatchesSingleSponge) {
  for (size_t rate : {orbel::sig::shake256_rate, orbel::sig::shake128_rate}) {
    // At rate 136, length 135 leaves one byte for all the padding, while 136 fills the block and
    // needs another just for padding.
    for (size_t len : {0, 34, 66, 135, 136, 137, 168, 169, 400}) {
      Bytes seeds[4];
      const uint8_t* in[4];
      for (int j = 0; j < 4; ++j) {
        seeds[j].resize(len + 1);  // never empty, so data() is a valid pointer
        for (size_t i = 0; i < len; ++i) seeds[j][i] = static_cast<uint8_t>(i * 7 + 3 * j);
        in[j] = seeds[j].data();
      }
      orbel::sig::ShakeX4 x(rate, in, len);
      Bytes out[4], more[4];
      uint8_t* outs[4];
      uint8_t* mores[4];
      for (int j = 0; j < 4; ++j) {
        out[j].resize(2 * rate), more[j].resize(rate);
        outs[j] = out[j].data(), mores[j] = more[j].data();
      }
      // Two calls check that the state carries over: the third block must continue the stream, not
      // restart it.
      x.squeeze_blocks(outs, 2);
      x.squeeze_blocks(mores, 1);
      for (int j = 0; j < 4; ++j) {
        // Growing out[j] may move its storage and leave outs[j] dangling, so this waits until both
        // squeezes are done.
        out[j].insert(out[j].end(), more[j].begin(), more[j].end());
        const Bytes msg(seeds[j].begin(), seeds[j].begin() + static_cast<long>(len));
        Bytes expected(3 * rate);
        if (rate == orbel::sig::shake128_rate) {
          orbel::sig::shake128(expected.data(), expected.size(), msg.data(), msg.size());
        } else {
          expected = shake256_of({msg}, 3 * rate);
        }
        EXPECT_EQ(to_hex(out[j]), to_hex(expected)) << "rate " << rate << ", length " << len << ", instance " << j;
      }
    }
  }
}

}  // namespace
