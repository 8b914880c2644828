/*
 * Formats tracker events as JSON or MOTChallenge lines and writes text or bytes to a file or
 * standard output. describe_mask reduces a mask to the figures json_object prints, and the JSON
 * functions build on head, which leaves its brace open for them to close. In TextSink, writes and
 * flushes hand their outcome to check, which throws or sets reader_gone_; once that is set, later
 * writes and flushes return at once.
 */
#include "outputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace swtrack {
namespace {

std::string head(int64_t frame, double time_s, const char *type) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "{\"schema\":%d,\"frame\":%lld,\"time\":%.6f,\"type\":\"%s\"",
                kEventsSchema, static_cast<long long>(frame), time_s, type);
  return buf;
}

} // namespace

MaskStats describe_mask(const cv::Mat &crop, cv::Point origin) {
  CV_Assert(crop.type() == CV_8UC1);
  MaskStats s;
  int64_t sx = 0, sy = 0;
  // The limits start inverted, so the first set pixel replaces all four.
  int x0 = crop.cols, y0 = crop.rows, x1 = -1, y1 = -1;
  for (int y = 0; y < crop.rows; ++y) {
    const uint8_t *row = crop.ptr<uint8_t>(y);
    for (int x = 0; x < crop.cols; ++x) {
      if (row[x] == 0)
        continue;
      ++s.area;
      sx += x;
      sy += y;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (s.area == 0)
    return s;
  // The limits are inclusive, hence the + 1: set columns 2 to 4 give a width of 3.
  s.box = cv::Rect(origin.x + x0, origin.y + y0, x1 - x0 + 1, y1 - y0 + 1);
  s.centroid = cv::Point2d(origin.x + static_cast<double>(sx) / static_cast<double>(s.area),
                           origin.y + static_cast<double>(sy) / static_cast<double>(s.area));
  return s;
}

std::string json_object(int64_t frame, double time_s, const ObjectRecord &o) {
  char buf[320];
  // An empty mask has no position, so box and centroid become null rather than the zeros MaskStats
  // starts with.
  if (o.mask.area > 0)
    std::snprintf(buf, sizeof buf,
                  ",\"id\":%d,\"box\":[%d,%d,%d,%d],\"area\":%lld,\"centroid\":[%.2f,%.2f],"
                  "\"velocity\":[%.3f,%.3f],\"stationary\":%.3f}",
                  o.id, o.mask.box.x, o.mask.box.y, o.mask.box.width, o.mask.box.height,
                  static_cast<long long>(o.mask.area), o.mask.centroid.x, o.mask.centroid.y, o.vx,
                  o.vy, o.stationary);
  else
    std::snprintf(buf, sizeof buf,
                  ",\"id\":%d,\"box\":null,\"area\":0,\"centroid\":null,"
                  "\"velocity\":[%.3f,%.3f],\"stationary\":%.3f}",
                  o.id, o.vx, o.vy, o.stationary);
  return head(frame, time_s, "object") + buf;
}

std::string json_group(int64_t frame, double time_s, const char *type, int32_t id,
                       const std::vector<int32_t> &ids) {
  std::string s = head(frame, time_s, type) + ",\"id\":" + std::to_string(id) + ",\"ids\":[";
  for (size_t i = 0; i < ids.size(); ++i)
    s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "]}";
}

std::string json_delete(int64_t frame, double time_s, int32_t id) {
  return head(frame, time_s, "delete") + ",\"id\":" + std::to_string(id) + "}";
}

std::string mot_line(int64_t frame, int32_t id, const cv::Rect &box) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%lld,%d,%d,%d,%d,%d,1,-1,-1,-1", static_cast<long long>(frame),
                id, box.x, box.y, box.width, box.height);
  return buf;
}

TextSink::~TextSink() {
  // The result of fclose is ignored because a destructor must not throw; a caller who needs to
  // hear of a failure calls close() first.
  if (file_ != nullptr && file_ != stdout) {
    std::fclose(file_);
  }
}

void TextSink::open(const std::string &name) {
  // Reopening finishes the previous output first, so a failure there is thrown before the new name
  // is taken.
  close();
  name_ = name;
  lines_ = 0;
  reader_gone_ = false;
  if (name.empty()) {
    return;
  }
  if (name == "-") {
    file_ = stdout;
    return;
  }
  // Binary mode keeps newlines and the bytes of write_bytes unchanged on every platform.
  file_ = std::fopen(name.c_str(), "wb");
  if (file_ == nullptr) {
    throw WriteError("cannot write '" + name + "': " + std::strerror(errno));
  }
}

void TextSink::check(bool ok) {
  if (ok) {
    return;
  }
  // Saved before the message is built, since those string operations may change errno.
  const int err = errno;
  if (err == EPIPE && file_ == stdout) {
    reader_gone_ = true;
    return;
  }
  throw WriteError("writing '" + (name_ == "-" ? std::string("standard output") : name_) +
                   "' failed: " + std::strerror(err != 0 ? err : EIO));
}

void TextSink::write_line(const std::string &line) {
  if (file_ == nullptr || reader_gone_) {
    return;
  }
  // Cleared so that check cannot report an older error; if the failure sets no errno, the message
  // falls back to EIO.
  errno = 0;
  const bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size() &&
                  std::fputc('\n', file_) != EOF;
  check(ok);
  // ok is false here only when the reader has gone, as check throws otherwise; the dropped line is
  // not counted.
  if (ok) {
    ++lines_;
  }
}

void TextSink::write_bytes(const std::string &bytes) {
  if (file_ == nullptr || reader_gone_) {
    return;
  }
  errno = 0;
  check(std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size());
}

void TextSink::flush() {
  if (file_ == nullptr || reader_gone_) {
    return;
  }
  errno = 0;
  check(std::fflush(file_) == 0);
}

void TextSink::close() {
  if (file_ == nullptr) {
    return;
  }
  std::FILE *f = file_;
  if (!reader_gone_) {
    // file_ is still set during this flush, so if it throws, the destructor can still close the
    // file.
    flush();
  }
  // Reset before fclose, so that a failed close is not followed by a second one in the destructor.
  // Standard output is flushed but left open.
  file_ = nullptr;
  if (f != stdout) {
    errno = 0;
    const bool ok = std::fclose(f) == 0;
    if (!ok && !reader_gone_) {
      throw WriteError("closing '" + name_ +
                       "' failed: " + std::strerror(errno != 0 ? errno : EIO));
    }
  }
}

} // namespace swtrack
