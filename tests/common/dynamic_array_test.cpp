// DynamicArray: growth by doubling, bulk appends, release.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "kelvo/common.h"

namespace {

TEST(DynamicArray, DoublesItsCapacityAsBytesArrive) {
  DynamicArray *a = dynamic_array_init(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 0);
  EXPECT_EQ(a->capacity, 2);
  std::vector<int32_t> capacities;
  for (uint8_t b = 1; b <= 5; ++b) {
    dynamic_array_push(a, b);
    capacities.push_back(a->capacity);
  }
  // Capacity is recorded after each push: two bytes fit in 2, the third doubles it to 4 and the
  // fifth to 8. Growth therefore happens only when a byte no longer fits, not as soon as the array
  // is full.
  EXPECT_EQ(capacities, (std::vector<int32_t>{2, 2, 4, 4, 8}));
  EXPECT_EQ(a->size, 5);
  EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + a->size), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  dynamic_array_free(a);
}

TEST(DynamicArray, PushMoreDataAppendsInOrderAndIgnoresNonPositiveCounts) {
  DynamicArray *a = dynamic_array_init(1);
  ASSERT_NE(a, nullptr);
  const uint8_t bytes[] = {0x1B, 0x40, 0x00, 0xFF};
  dynamic_array_push_more_data(a, bytes, 0);
  dynamic_array_push_more_data(a, bytes, -3);
  EXPECT_EQ(a->size, 0);
  dynamic_array_push_more_data(a, bytes, 4);
  dynamic_array_push_more_data(a, bytes, 2);
  EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + a->size),
            (std::vector<uint8_t>{0x1B, 0x40, 0x00, 0xFF, 0x1B, 0x40}));
  // Six bytes from a capacity of 1 need three doublings, 1 to 2 to 4 to 8.
  EXPECT_EQ(a->capacity, 8);
  dynamic_array_free(a);
}

TEST(DynamicArray, LargeAppendsKeepEveryByte) {
  DynamicArray *a = dynamic_array_init(2);
  ASSERT_NE(a, nullptr);
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  dynamic_array_push_more_data(a, bytes.data(), static_cast<int64_t>(bytes.size()));
  // One append has to double repeatedly: 65536 is still below 100000, so the capacity ends at 2 *
  // 2^16 = 131072.
  EXPECT_EQ(a->capacity, 131072);
  EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + a->size), bytes);
  dynamic_array_free(a);
}

// An array that cannot grow (here: doubling would pass INT32_MAX bytes) stays as it was; the
// process goes on. A bulk append that does not fit appends nothing.
TEST(DynamicArray, FailedGrowthLeavesTheArrayAndTheProcess) {
  DynamicArray *a = dynamic_array_init(4);
  ASSERT_NE(a, nullptr);
  const uint8_t bytes[] = {1, 2, 3};
  dynamic_array_push_more_data(a, bytes, 3);
  const int32_t real_capacity = a->capacity;
  // Doubling 2^30 gives 2^31, one more than INT32_MAX. The buffer behind the array is still the
  // small one, so an append that wrote anything here would land far outside it, and the real
  // values must be back before the data is read again.
  a->capacity = a->size = (INT32_MAX / 2) + 1;  // as full as an array at its largest capacity
  dynamic_array_push(a, 9);
  dynamic_array_push_more_data(a, bytes, 3);
  EXPECT_EQ(a->size, INT32_MAX / 2 + 1);
  EXPECT_EQ(a->capacity, INT32_MAX / 2 + 1);
  a->capacity = real_capacity;
  a->size = 3;
  // The count is one past INT32_MAX while the source holds three bytes, so it has to be refused
  // before anything is copied.
  dynamic_array_push_more_data(a, bytes, int64_t{INT32_MAX} + 1);
  EXPECT_EQ(a->size, 3);
  EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + a->size), (std::vector<uint8_t>{1, 2, 3}));
  // An ordinary push still works after the refusals: the fourth byte fits the capacity the array
  // really has.
  dynamic_array_push(a, 4);
  EXPECT_EQ(a->size, 4);
  dynamic_array_free(a);
}

TEST(DynamicArray, FreeIgnoresNull) { dynamic_array_free(nullptr); }

}  // namespace
