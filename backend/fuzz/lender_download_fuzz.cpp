// A lender's answers as a download reads them: its store.list, then the
// frames of its store.get stream, each given as [kind, data] (0 a data
// piece, 1 an err with `data` as its body, 2 the final frame, 3 an ack)
// and delivered through a real client. Whatever comes, the download never
// keeps more than the listed size, and it succeeds only on the right hash.
#include <cstdint>
#include <cstdlib>

#include "base/cbor.hpp"
#include "lending/lenders.hpp"
#include "lending/store_methods.hpp"

using cbor::CborValue;

namespace {

CborValue frame(const char* key, uint64_t id, const CborValue* data) {
  CborValue::Map m{{CborValue::text(key), CborValue::uinteger(id)}};
  if (data) m.emplace_back(CborValue::text("data"), *data);
  return CborValue::map(std::move(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = cbor::decode(base::ByteView(data, size));
  if (!decoded.ok()) return 0;
  const CborValue::Array* input = decoded.value().as_array();
  if (!input || input->size() < 2) return 0;

  auto listed = lending::read_store_list((*input)[0]);
  if (!listed.ok() || listed->empty()) return 0;
  const lending::StoredBackup& wanted = listed->front();
  const uint64_t limit = wanted.size;

  sdk::RpcClient client(sdk::make_frame_writer([](const CborValue&) { return sdk::ClientStatus{}; }));
  auto stream = client.stream(lending::kGet, CborValue::array({CborValue::bytes(wanted.hash)}));
  if (!stream.ok()) std::abort();
  const uint64_t id = stream->id();
  for (size_t i = 1; i < input->size(); ++i) {
    const CborValue::Array* f = (*input)[i].as_array();
    if (!f || f->empty()) continue;
    const CborValue* body = f->size() > 1 ? &(*f)[1] : nullptr;
    switch ((*f)[0].as_u64().value_or(0) % 4) {
      case 0: client.dispatch_reply(frame("sig", id, body)); break;
      case 1: client.dispatch_reply(frame("err", id, body)); break;
      case 2: client.dispatch_reply(frame("fin", id, nullptr)); break;
      default: client.dispatch_reply(frame("ack", id, body)); break;
    }
  }
  client.drop_pending();

  lending::DownloadReader reader(limit);
  base::Bytes kept;
  for (;;) {
    auto next = stream->next_timeout(std::chrono::seconds(0));
    if (next.status != sdk::RpcStream::Next::Status::Item || !next.item) break;
    auto step = reader.take(*next.item);
    if (!step.ok()) return 0;
    if (step->ended) break;
    kept.insert(kept.end(), step->piece.begin(), step->piece.end());
    if (kept.size() > limit || kept.size() != reader.received()) std::abort();
  }
  const bool right = reader.finish(wanted.hash).ok();
  const auto digest = base::sha256(kept);
  if (right != lending::same(base::ByteView(digest.data(), digest.size()), wanted.hash)) std::abort();
  return 0;
}
