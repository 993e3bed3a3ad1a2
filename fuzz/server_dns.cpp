// The backend's DNS forwarder reads two kinds of datagrams from outside:
// queries from the core and replies from upstream servers. Its pieces: the
// question's extent, SERVFAIL made from a query, and whether a reply answers
// a query. A SERVFAIL made from a readable query must answer that query.
#include "fuzz.h"
#include "server/dns/dns_message.h"

namespace {

using namespace qx::server::dns;
using qx::fuzz::Input;
using qx::fuzz::Script;
using qx::fuzz::Seed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const Bytes query = in.longPiece();
  const Bytes reply = in.rest();
  const auto end = questionNameEnd(query);
  if (end && *end + 4 > query.size()) qx::fuzz::fail("question extends past the query");
  const uint16_t id = messageID(query);
  if (query.size() >= headerLen) {
    Bytes fail = makeServFail(query);
    if (fail.size() != query.size() || !isResponse(fail) || messageID(fail) != id || (fail[3] & 0x0F) != 2)
      qx::fuzz::fail("SERVFAIL is not a response to the query");
    if (end && !answersQuery(fail, query, id, *end)) qx::fuzz::fail("SERVFAIL does not answer its query");
  }
  if (end) answersQuery(reply, query, id, *end);
  isResponse(reply);
  questionNameEnd(reply);
  return 0;
}

std::vector<Seed> qxFuzzSeeds() {
  // A query for game.example A and its answer with one address.
  const Bytes name{4, 'g', 'a', 'm', 'e', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  Bytes query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  query.insert(query.end(), name.begin(), name.end());
  query.insert(query.end(), {0, 1, 0, 1});
  Bytes answer = query;
  answer[2] = 0x81;
  answer[3] = 0x80;
  answer[7] = 1;
  answer.insert(answer.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3});
  std::vector<Seed> out;
  out.push_back({"query-and-answer", Script().longPiece(query).raw(answer)});
  out.push_back({"query-and-servfail", Script().longPiece(query).raw(makeServFail(query))});
  return out;
}
