// A client's byte stream on the broker pipe: frames read one after another until one
// fails, and the same bytes taken as one frame body. An envelope that decodes writes back
// (by the fast writer, byte for byte as the general JSON writer would) to a frame that
// reads back to the same envelope; the fast reader of output events agrees with the
// general one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "check.h"
#include "proto/codec.h"
#include "proto/frame.h"

namespace {

using vyr::proto::Envelope;

// Hands out the bytes at most `chunk` at a time, and now and then reports an interrupted
// call first, as a socket may.
class ChunkedReader {
 public:
  ChunkedReader(std::string_view bytes, std::size_t chunk, bool interrupts)
      : bytes_(bytes), chunk_(chunk), interrupts_(interrupts) {}

  vyr::Result<std::size_t> read(std::span<std::byte> buffer) {
    if (interrupts_ && (calls_++ % 3) == 0) return vyr::fail(vyr::ErrorKind::Interrupted, "EINTR");
    const std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - pos_});
    std::copy_n(reinterpret_cast<const std::byte*>(bytes_.data() + pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  bool interrupts_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

struct StringWriter {
  std::string bytes;
  vyr::Status write_all(std::span<const std::byte> chunk) {
    bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  }
};

// The body as nlohmann's own writer would give it.
std::string reference_body(const Envelope& envelope) {
  return "{\"protocol_version\":" + std::to_string(envelope.protocol_version) +
         ",\"kind\":" + vyr::Json(envelope.kind).dump() +
         ",\"payload\":" + envelope.payload.dump() + "}";
}

// The general path alone: the parser and the record reader, no fast path.
vyr::JsonResult<Envelope> general_decode(std::string_view body) {
  static constexpr std::string_view kKeys[] = {"protocol_version", "kind", "payload"};
  auto value = vyr::parse_json(body, vyr::JsonParseOptions{kKeys});
  if (!value) return std::unexpected(std::move(value.error()));
  return vyr::read_record<Envelope>(std::move(*value));
}

void check_writes_back(const Envelope& envelope) {
  const std::string body = vyr::proto::encode_envelope(envelope);
  vyr::fuzz::check(body == reference_body(envelope), "the fast writer writes as nlohmann does");

  StringWriter written;
  vyr::fuzz::check(vyr::proto::write_ipc_frame(written, envelope).has_value(),
                   "a decoded envelope writes");
  std::string appended;
  vyr::fuzz::check(
      vyr::proto::append_frame(appended, envelope).has_value() && appended == written.bytes,
      "both frame writers give the same bytes");
  vyr::fuzz::check(
      written.bytes.size() == 4 + body.size() && std::string_view(written.bytes).substr(4) == body,
      "a frame is its length and its body");

  ChunkedReader again(written.bytes, written.bytes.size(), false);
  auto back = vyr::proto::read_ipc_frame(again);
  vyr::fuzz::check(back.has_value() && *back == envelope,
                   "the written frame reads back to the same envelope");
  vyr::fuzz::check(vyr::proto::encode_envelope(*back) == body, "and writes the same body again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = (data[0] & 0x3f) == 0 ? size : (data[0] & 0x3f);
  const bool interrupts = (data[0] & 0x40) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  // The bytes as one frame body.
  auto direct = vyr::proto::decode_envelope(bytes);
  auto general = general_decode(bytes);
  vyr::fuzz::check(direct.has_value() == general.has_value(),
                   "the fast reader accepts what the general one does");
  if (direct) {
    vyr::fuzz::check(*direct == *general, "the fast reader gives the general one's envelope");
    check_writes_back(*direct);
  } else {
    vyr::fuzz::check(!direct.error().message.empty(), "a refused body says why");
  }

  // The bytes as a stream of frames.
  ChunkedReader stream(bytes, chunk, interrupts);
  std::size_t taken = 0;
  for (;;) {
    auto envelope = vyr::proto::read_ipc_frame(stream);
    if (!envelope) {
      vyr::fuzz::check(!envelope.error().message.empty(), "a refused frame says why");
      break;
    }
    const std::size_t length = stream.consumed() - taken - 4;
    vyr::fuzz::check(length <= vyr::proto::MAX_FRAME_LEN, "a body within the limit");
    taken = stream.consumed();
    check_writes_back(*envelope);
  }
  vyr::fuzz::check(stream.consumed() <= bytes.size(), "never past the input");
  return 0;
}
