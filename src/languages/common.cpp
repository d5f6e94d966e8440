// Shared pieces of the text-language generators.
#include "languages/common.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <span>
#include <vector>

#include "kelvo/languages.h"

namespace kelvo::lang {

Buffer zeroed_buffer(size_t count) {
  if (count == 0) return Buffer();
  return Buffer(static_cast<uint8_t *>(std::calloc(count, 1)));
}

bool page_fits(int64_t width, int64_t height, uint64_t bytes_per_pixel) {
  const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
  const bool fits = w / 8 <= UINT32_MAX && h <= UINT32_MAX && (h == 0 || w <= UINT64_MAX / bytes_per_pixel / h);
  if (!fits) {
    writeLogString("ERROR: a page of %lld x %lld pixels is too large; the page is not sent",
                   static_cast<long long>(width), static_cast<long long>(height));
    note_page_failure("a page of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is too large");
  }
  return fits;
}

DynamicArray *new_page_array() {
  DynamicArray *array = dynamic_array_init(2);
  if (array == nullptr) {
    writeLogString("ERROR: the page stream cannot be created (out of memory); the page is not sent");
    note_page_failure("the page stream cannot be created (out of memory)");
  }
  return array;
}

DynamicArray *finish_page(Stream &out, bool dump) {
  DynamicArray *array = out.array();
  if (!out.ok()) {
    dynamic_array_free(array);
    return nullptr;
  }
  writeLogString("array.size = %d,array.capacity = %d", array->size, array->capacity);
  if (dump) writeDebugData(array->data, static_cast<uint64_t>(array->size));
  return array;
}

DynamicArray *begin_page(const uint8_t *page, int64_t width, int64_t height, const JobSettings *settings,
                         uint64_t bytes_per_pixel) {
  if (page == nullptr || settings == nullptr || width < 0 || height < 0) return nullptr;
  if (!page_fits(width, height, bytes_per_pixel)) return nullptr;
  return new_page_array();
}

void pack_rows(uint8_t *page, uint8_t *rows, uint64_t widthBytes, uint64_t height, const JobSettings &settings) {
  std::memset(rows, 0, widthBytes * height);
  Gray2Bytes(page, rows, static_cast<uint32_t>(widthBytes), static_cast<uint32_t>(height),
             static_cast<uint32_t>(settings.printMode));
}

Buffer packed_rows(Stream &out, uint8_t *page, uint64_t widthBytes, uint64_t height, const JobSettings &settings) {
  const uint64_t total = widthBytes * height;
  Buffer rows = zeroed_buffer(total);
  if (!rows && total > 0) out.fail("allocating the page's rows");
  if (out.ok() && total > 0)
    Gray2Bytes(page, rows.get(), static_cast<uint32_t>(widthBytes), static_cast<uint32_t>(height),
               static_cast<uint32_t>(settings.printMode));
  return rows;
}

namespace {

// The two digits of every byte value, in stream order.
constexpr auto kHexPairs = [] {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<std::array<uint8_t, 2>, 256> pairs{};
  for (unsigned b = 0; b < 256; ++b) pairs[b] = {static_cast<uint8_t>(digits[b >> 4]), static_cast<uint8_t>(digits[b & 15])};
  return pairs;
}();

}  // namespace

void put_hex_rows(Stream &out, uint8_t *page, uint64_t widthBytes, uint64_t height, const JobSettings &settings) {
  const uint64_t total = widthBytes * height;
  if (total == 0 || !out.ok()) return;
  uint8_t *text = total <= SIZE_MAX / 2 ? out.append(2 * total, "allocating the page's rows") : nullptr;
  if (text == nullptr) {
    out.fail("allocating the page's rows");
    return;
  }
  uint8_t *rows = text + total;
  pack_rows(page, rows, widthBytes, height, settings);
  // Byte i is read before digits 2i and 2i + 1 are written; neither lies past it.
  for (uint64_t i = 0; i < total; ++i) std::memcpy(text + 2 * i, kHexPairs[rows[i]].data(), 2);
}

namespace {

// One deflate stream at zlib's default level, as compress() makes it.
struct Deflater {
  z_stream z{};
  bool live = false;
  bool init() { return live = deflateInit(&z, Z_DEFAULT_COMPRESSION) == Z_OK; }
  bool copy_of(Deflater &from) { return live = deflateCopy(&z, &from.z) == Z_OK; }
  ~Deflater() {
    if (live) deflateEnd(&z);
  }
};

// Feeds `count` more bytes with no flush. The output goes on into the stream's buffer or, with
// `sink`, into that scratch area, overwritten whenever it is full.
bool feed(Deflater &d, const uint8_t *data, uint64_t count, std::span<uint8_t> sink = {}) {
  d.z.next_in = const_cast<uint8_t *>(data);
  while (count > 0) {
    const uInt chunk = static_cast<uInt>(std::min<uint64_t>(count, UINT_MAX));
    d.z.avail_in = chunk;
    do {
      if (!sink.empty() && d.z.avail_out == 0) {
        d.z.next_out = sink.data();
        d.z.avail_out = static_cast<uInt>(sink.size());
      }
      if (deflate(&d.z, Z_NO_FLUSH) != Z_OK) return false;
    } while (d.z.avail_in != 0 && !sink.empty());
    if (d.z.avail_in != 0) return false;
    count -= chunk;
  }
  return true;
}

// Ends the stream into its own output buffer, or, with `sink`, chunk by chunk into a scratch
// area whose bytes are kept in `kept` when it is not null. Returns false unless the stream ended.
bool finish(Deflater &d, std::span<uint8_t> sink, std::vector<uint8_t> *kept) {
  for (;;) {
    if (!sink.empty()) {
      d.z.next_out = sink.data();
      d.z.avail_out = static_cast<uInt>(sink.size());
    }
    const int ret = deflate(&d.z, Z_FINISH);
    if (kept != nullptr) kept->insert(kept->end(), sink.data(), sink.data() + (sink.size() - d.z.avail_out));
    if (ret == Z_STREAM_END) return true;
    if (ret != Z_OK || sink.empty()) return false;
  }
}

// The zlib lengths of the candidates first..last (prefixes of `data`, sources[first] the largest)
// from one deflate pass over the largest: each smaller one is a copy of the stream at its end,
// finished on the copy, which gives the bytes compress() gives for that prefix alone. With `work`
// the bytes of candidate `last` are left there (capacity bytes); without, only the lengths are
// kept. False if zlib failed (the caller then compresses them one by one).
bool lengths_in_one_pass(const uint8_t *data, const uint64_t *sources, size_t first, size_t last,
                         uint8_t *work, uint64_t capacity, uint64_t *lengths) {
  try {
    std::vector<uint8_t> scratch(64 * 1024);
    const std::span<uint8_t> main_sink = work != nullptr ? std::span<uint8_t>() : std::span<uint8_t>(scratch);
    Deflater main;
    if (!main.init()) return false;
    if (work != nullptr) {
      main.z.next_out = work;
      main.z.avail_out = static_cast<uInt>(std::min<uint64_t>(capacity, UINT_MAX));
    }
    std::vector<uint8_t> tail;
    uint64_t tail_at = 0;
    uint64_t fed = 0;
    for (size_t i = last + 1; i-- > first;) {
      if (!feed(main, data + fed, sources[i] - fed, main_sink)) return false;
      fed = sources[i];
      if (i == first) {
        if (!finish(main, main_sink, nullptr)) return false;
        lengths[i] = main.z.total_out;
        break;
      }
      Deflater copy;
      if (!copy.copy_of(main)) return false;
      const bool keep = work != nullptr && i == last;
      if (keep) tail_at = copy.z.total_out;
      if (!finish(copy, scratch, keep ? &tail : nullptr)) return false;
      lengths[i] = copy.z.total_out;
    }
    if (work != nullptr && last != first) std::memcpy(work + tail_at, tail.data(), tail.size());
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// The candidates of a search over `rows` rows, largest first (at most 65); returns their count.
size_t candidates(uint64_t width, uint64_t rows, uint64_t *sources) {
  size_t count = 0;
  for (uint64_t n = rows;; n /= 2) {
    sources[count++] = width * n / 8;
    if (n <= 1) return count;
  }
}

// The first candidate below noCompressie, the first that can be taken (the last one if none is).
size_t first_fit(const uint64_t *sources, size_t count, const JobSettings &settings) {
  size_t i = 0;
  while (i + 1 < count && !(sources[i] < settings.noCompressie)) ++i;
  return i;
}

enum class Verdict { Take, Half, Failed };

Verdict judge(int ret, uint64_t length, uint64_t source, bool last, const JobSettings &settings) {
  // A band that does not fit the work buffer cannot be sent: try its half. Anything else that
  // zlib refuses (no memory) ends the page.
  if (ret != Z_OK && (ret != Z_BUF_ERROR || last)) return Verdict::Failed;
  const bool size_ok = source < settings.noCompressie;
  const bool compressed_ok = ret == Z_OK && length < settings.compressie;
  // A single row is sent even when it misses a threshold, so every page ends with all its rows.
  return (size_ok && compressed_ok) || last ? Verdict::Take : Verdict::Half;
}

// The log lines of one attempt and its verdict.
Verdict log_attempt(int ret, uint64_t length, uint64_t width, uint64_t n, uint64_t source, bool last,
                    const JobSettings &settings) {
  writeLogString("compress ret = %d ", ret);
  writeLogString("compress length: compressByteLength = %d / width =%u / height = %u / allBytes = %lu ",
                 static_cast<int>(length), static_cast<unsigned>(width), static_cast<unsigned>(n),
                 static_cast<unsigned long>(source));
  const Verdict verdict = judge(ret, length, source, last, settings);
  if (verdict == Verdict::Failed) return verdict;
  writeLogString("allBytes = %lu < %ld ? %d ", static_cast<unsigned long>(source),
                 static_cast<long>(settings.noCompressie), source < settings.noCompressie ? 1 : 0);
  writeLogString("compressByteLength = %lu < %ld ? %d", static_cast<unsigned long>(length),
                 static_cast<long>(settings.compressie), ret == Z_OK && length < settings.compressie ? 1 : 0);
  if (verdict == Verdict::Take) writeLogString("===== end =====");
  return verdict;
}

// Lengths of the attempts that only the log needs, computed by worker threads while the page
// loop's thread goes on with the next band. Tasks are run inline when no thread can be started.
class LengthPool {
 public:
  struct Task {
    const uint8_t *data = nullptr;
    uint64_t sources[66] = {};
    size_t count = 0;  // candidates 0..count-1
    uint64_t lengths[66] = {};
    bool ok = false;
  };

  ~LengthPool() { finish(); }

  void add(Task *task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(task);
    }
    wake_.notify_one();
    if (threads_.size() < kThreads) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error &) {
      }
    }
    if (threads_.empty()) run_queued();
  }

  // Waits for every task.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    run_queued();
  }

 private:
  static constexpr size_t kThreads = 3;

  static void run(Task &t) {
    t.ok = lengths_in_one_pass(t.data, t.sources, 0, t.count - 1, nullptr, 0, t.lengths);
  }
  void run_queued() {
    for (;;) {
      Task *t = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        t = queue_.front();
        queue_.pop_front();
      }
      run(*t);
    }
  }
  void work() {
    for (;;) {
      Task *t = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        t = queue_.front();
        queue_.pop_front();
      }
      run(*t);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task *> queue_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace

Band find_band(uint64_t width, uint64_t rows, const uint8_t *data, uint8_t *work, uint64_t capacity,
               const JobSettings &settings) {
  // The candidates, largest first; the first one below noCompressie is the first that can be
  // taken, and the larger ones are compressed only for their lengths in the log.
  uint64_t sources[66];
  const size_t count = candidates(width, rows, sources);
  const size_t fit = first_fit(sources, count, settings);
  uint64_t lengths[66];
  size_t known = 0;  // candidates 0..known-1 have their lengths in `lengths`
  if (fit > 0 && sources[0] <= UINT_MAX / 2 &&
      compressBound(static_cast<uLong>(sources[0])) <= std::min<uint64_t>(capacity, UINT_MAX) &&
      lengths_in_one_pass(data, sources, 0, fit, work, capacity, lengths)) {
    known = fit + 1;
  }
  for (size_t i = 0;; ++i) {
    uLongf length = static_cast<uLongf>(capacity);
    int ret = Z_OK;
    if (i < known) {
      length = static_cast<uLongf>(lengths[i]);
    } else {
      ret = compress(work, &length, data, static_cast<uLong>(sources[i]));
    }
    const bool last = i + 1 == count;
    switch (log_attempt(ret, length, width, rows >> i, sources[i], last, settings)) {
      case Verdict::Failed: return Band{sources[i], 0, false};
      case Verdict::Take: return Band{sources[i], length, true};
      case Verdict::Half: break;
    }
  }
}

void cut_into_bands(Stream &out, uint64_t width, uint64_t height, uint64_t widthBytes, const uint8_t *rows,
                    const JobSettings &settings, BandWriter &writer) {
  const uint64_t total = widthBytes * height;
  const uint64_t capacity = compressBound(static_cast<uLong>(total));
  Buffer work(static_cast<uint8_t *>(std::malloc(capacity)));
  writeLogString("start： allBytes = %d/ compressByteLength = %ld / compressData == NULL ? %d ",
                 static_cast<int>(total), static_cast<long>(capacity), work ? 0 : 1);
  if (!work) {
    out.fail("allocating the zlib work buffer");
    return;
  }
  if (widthBytes == 0 || width == 0) return;
  // Bands are whole rows of widthBytes: the search and the band positions count rows of that size,
  // so a width past them cannot read beyond the rows, nor one short of them misplace the bands.
  width = widthBytes * 8;
  if (total > UINT_MAX / 2) {  // beyond one zlib call: the plain search, band by band
    uint64_t done = 0;
    uint64_t remaining = height;
    for (;;) {
      writeLogString("===== start =====");
      const Band band = find_band(width, remaining, rows + done, work.get(), capacity, settings);
      if (!band.ok) {
        out.fail("zlib compression");
        return;
      }
      writeLogString("cut image length:cutLength = %ld / allBytes = %d / compressByteLength = %ld ",
                     static_cast<long>(band.bytes), static_cast<int>(total), static_cast<long>(band.compressed));
      const uint64_t band_rows = band.bytes / widthBytes;
      writer.write(out, done * 8 / width, band_rows, work.get(), band.compressed, band.bytes);
      if (!out.ok()) return;
      done += band.bytes;
      if (done >= total || band_rows == 0) return;
      remaining -= band_rows;
    }
  }

  // First every band is cut and compressed, the attempts too large to be taken handed to worker
  // threads, which only give their lengths; then the bands are logged and written in order, as
  // the search one band after the other logs and writes them.
  struct Planned {
    uint64_t done = 0;
    uint64_t rows = 0;  // rows the search started from
    uint64_t sources[66] = {};
    size_t count = 0;
    size_t fit = 0;                  // candidates 0..fit-1: lengths from the task
    LengthPool::Task *task = nullptr;
    std::vector<std::pair<int, uint64_t>> attempts;  // candidates fit..: compress() status and length
    Band band;
    Buffer bytes;
  };
  try {
    std::deque<Planned> bands;
    std::deque<LengthPool::Task> tasks;
    LengthPool pool;
    uint64_t done = 0;
    uint64_t remaining = height;
    for (;;) {
      Planned &p = bands.emplace_back();
      p.done = done;
      p.rows = remaining;
      p.count = candidates(width, remaining, p.sources);
      p.fit = first_fit(p.sources, p.count, settings);
      const uint8_t *data = rows + done;
      if (p.fit > 0) {
        LengthPool::Task &t = tasks.emplace_back();
        t.data = data;
        t.count = p.fit;
        std::copy(p.sources, p.sources + p.fit, t.sources);
        p.task = &t;
        pool.add(&t);
      }
      const uint64_t room = compressBound(static_cast<uLong>(p.sources[p.fit]));
      p.bytes.reset(static_cast<uint8_t *>(std::malloc(room)));
      if (!p.bytes) {
        p.band = Band{p.sources[p.fit], 0, false};
        p.attempts.emplace_back(Z_MEM_ERROR, 0);
        break;
      }
      for (size_t i = p.fit;; ++i) {
        uLongf length = static_cast<uLongf>(room);
        const int ret = compress(p.bytes.get(), &length, data, static_cast<uLong>(p.sources[i]));
        p.attempts.emplace_back(ret, length);
        const Verdict verdict = judge(ret, length, p.sources[i], i + 1 == p.count, settings);
        if (verdict == Verdict::Half) continue;
        p.band = Band{p.sources[i], verdict == Verdict::Take ? length : 0, verdict == Verdict::Take};
        break;
      }
      if (!p.band.ok) break;
      const uint64_t band_rows = p.band.bytes / widthBytes;
      done += p.band.bytes;
      if (done >= total || band_rows == 0) break;
      remaining -= band_rows;
    }
    pool.finish();

    std::vector<uint8_t> scratch;
    for (Planned &p : bands) {
      writeLogString("===== start =====");
      for (size_t i = 0; i < p.count; ++i) {
        const bool last = i + 1 == p.count;
        int ret = Z_OK;
        uLongf length = 0;
        if (i < p.fit && p.task->ok) {
          length = static_cast<uLongf>(p.task->lengths[i]);
        } else if (i < p.fit) {  // the task failed: this attempt as the search makes it
          scratch.resize(capacity);
          length = static_cast<uLongf>(capacity);
          ret = compress(scratch.data(), &length, rows + p.done, static_cast<uLong>(p.sources[i]));
        } else {
          ret = p.attempts[i - p.fit].first;
          length = static_cast<uLongf>(p.attempts[i - p.fit].second);
        }
        const Verdict verdict = log_attempt(ret, length, width, p.rows >> i, p.sources[i], last, settings);
        if (verdict == Verdict::Failed) {
          out.fail("zlib compression");
          return;
        }
        if (verdict == Verdict::Take) break;
      }
      writeLogString("cut image length:cutLength = %ld / allBytes = %d / compressByteLength = %ld ",
                     static_cast<long>(p.band.bytes), static_cast<int>(total), static_cast<long>(p.band.compressed));
      writer.write(out, p.done * 8 / width, p.band.bytes / widthBytes, p.bytes.get(), p.band.compressed, p.band.bytes);
      if (!out.ok()) return;
      p.bytes.reset();
    }
  } catch (const std::bad_alloc &) {
    out.fail("allocating the bands");
  }
}

void put_tspl_setup(Stream &out, const JobSettings &settings) {
  out.put_text("SIZE %dmm,%dmm\r\n", settings.pageWidthMM, settings.pageHeightMM);
  switch (settings.mediaTracking) {
    case 0: out.put_text("GAP 0 mm,0 mm\r\n"); break;
    case 1: out.put_text("GAP 3 mm,0 mm\r\n"); break;
    case 2: out.put_text("BLINE 3 mm,0 mm\r\n"); break;
    default: break;
  }
  out.put_text("SPEED %d\r\n", settings.printSpeed);
  out.put_text("DENSITY %d\r\n", settings.darkness);
  static const char kFixed[] =
      "DIRECTION 0,0\r\nREFERENCE 0,0\r\nOFFSET 0.000\r\nSHIFT 0\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n"
      "SET PARTIAL_CUTTER OFF\r\nSET TEAR ON\r\nCLS\r\n";
  out.put(kFixed, sizeof kFixed - 1);
}

}  // namespace kelvo::lang
