// kelvo-inspect's reader of packet-protocol streams (the portable models): every CRC checked,
// encrypted frames decrypted with the configured key, each image segment's tree rebuilt and its
// rows decoded into the page. The frame reading itself is the library's; this file only maps it
// onto the inspector's records.
#include "decoders.h"

#include "protocol/stream_reader.h"

namespace kelvo::inspect {
namespace {

bool recognises_protocol(Bytes stream) { return kelvo::protocol::looks_like_protocol(stream); }

void decode_protocol(Bytes stream, Result &result) {
  const kelvo::protocol::StreamReport report = kelvo::protocol::read_protocol_stream(stream);
  for (const kelvo::protocol::StreamCommand &c : report.commands) {
    Command command;
    command.offset = c.offset;
    command.name = c.name;
    command.graphic = c.graphic;
    command.y = static_cast<int64_t>(c.firstRow);
    command.width = c.width;
    command.height = c.rows;
    command.raw = c.raw;
    command.compressed = c.compressed;
    command.problem = c.problem;
    result.commands.push_back(std::move(command));
  }
  for (const kelvo::protocol::StreamPage &p : report.pages) {
    Page page;
    page.width = p.width;
    page.height = p.height;
    Graphic g;
    g.widthBytes = p.width / 8;
    g.rows = p.height;
    g.dots = p.dots;
    page.graphics.push_back(std::move(g));
    result.pages.push_back(std::move(page));
  }
}

}  // namespace

const Decoder protocol_decoder = {"protocol", recognises_protocol, decode_protocol};

}  // namespace kelvo::inspect
