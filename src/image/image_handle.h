// The image library's C++ face: handles that own a record (or a band array) with its planes, and
// the status type for its steps, so that a conversion chains steps without freeing by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "common/status.h"
#include "kelvo/image.h"

namespace kelvo::image {

struct ImageDeleter {
  void operator()(KVImage *image) const noexcept { freeKVImageDataArray(image, 1); }
};
// One record and its planes; empty when it could not be made.
using Image = std::unique_ptr<KVImage, ImageDeleter>;

inline Image make_image(uint32_t width, uint32_t height) { return Image(creatKVImage(width, height)); }
inline Image image_from_rgba(const uint8_t *rgba, uint32_t width, uint32_t height) {
  return Image(creatKVImageWithRGBAData(rgba, width, height));
}
inline Image copy_image(const KVImage &image) { return Image(deepCopyKVImage(&image)); }

// Contiguous records, as KVImageCutImage returns them, with their planes.
class ImageArray {
 public:
  ImageArray() = default;
  ImageArray(KVImage *records, uint32_t count) : records_(records), count_(records != nullptr ? count : 0) {}
  ImageArray(ImageArray &&other) noexcept
      : records_(std::exchange(other.records_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  ImageArray &operator=(ImageArray &&other) noexcept {
    std::swap(records_, other.records_);
    std::swap(count_, other.count_);
    return *this;
  }
  ~ImageArray() { freeKVImageDataArray(records_, count_); }

  explicit operator bool() const { return records_ != nullptr; }
  std::span<KVImage> records() const { return {records_, count_}; }
  uint32_t size() const { return count_; }

 private:
  KVImage *records_ = nullptr;
  uint32_t count_ = 0;
};

// The image cut into white and content bands; empty when no memory.
inline ImageArray cut_into_bands(const KVImage &image) {
  uint32_t count = 0;
  KVImage *bands = KVImageCutImage(&image, &count);
  return ImageArray(bands, count);
}

// A step's C status code as a Status.
inline Status step(uint32_t status_code) { return status_of(status_code); }

// Runs one step: a callable taking KVImage * (the C functions) or KVImage &, returning a C status
// code or a Status.
template <typename Step>
Status run_step(KVImage &image, Step &&s) {
  if constexpr (std::is_invocable_v<Step, KVImage *>) {
    using R = std::invoke_result_t<Step, KVImage *>;
    if constexpr (std::is_same_v<R, Status>) return s(&image);
    else return step(static_cast<uint32_t>(s(&image)));
  } else {
    using R = std::invoke_result_t<Step, KVImage &>;
    if constexpr (std::is_same_v<R, Status>) return s(image);
    else return step(static_cast<uint32_t>(s(image)));
  }
}

// Runs the steps on the image in order until one fails; returns the first failure or Ok.
template <typename... Steps>
Status run_steps(KVImage &image, Steps &&...steps) {
  Status result = Status::Ok;
  ((result = ok(result) ? run_step(image, std::forward<Steps>(steps)) : result), ...);
  return result;
}

}  // namespace kelvo::image
