// Tests of the snapshot blob upload against the real dev server: the
// preparation, the streamed upload and what the server stored, every error
// text, and cancellation in the middle of an upload.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "sha256.h"
#include "support/devserver.h"
#include "support/io_driver.h"
#include "support/run_async.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
using computer::http_client::BlobUpload;
using computer::http_client::ComputerHttpClient;
using computer::http_client::SnapshotBlob;
using nlohmann::json;
using test_support::DevServer;
using test_support::run_async;

// Sent as the app id in every upload, so it shows up in the prepare body, in the x-vorn-app-id
// header and in the receipt's properties.
constexpr const char* kAppId = "app-7";

// A staged snapshot file in a temporary directory and the upload naming it.
struct Staged {
  // dir is declared before path, so the temporary directory exists before the path is built from
  // it. The content is written first, then its hex SHA-256 and byte count are computed from that
  // same string.
  explicit Staged(const std::string& content) : path(dir / "snapshot") {
    test_support::write_file(path, content);
    upload = {path, computer::sha256_hex(content), content.size(), kAppId};
  }
  test_support::TempDir dir;
  std::string path;
  BlobUpload upload;
};

// A dev server with one registered computer and a client for it.
struct Fixture {
  // The credential returned by add_computer is what the client later sends as "Computer secret
  // credential" in each request's Authorization header.
  Fixture() {
    auto identity = server.add_computer("computer-1", "secret credential");
    auto made = ComputerHttpClient::create(server.url(), identity.credential);
    EXPECT_TRUE(made.has_value());
    client.emplace(std::move(*made));
  }
  // Drives the client's upload coroutine to its end and returns either the receipt or the error
  // text.
  std::expected<SnapshotBlob, std::string> upload(const BlobUpload& upload) const {
    return run_async(client->upload_snapshot(upload));
  }
  // Counts the requests the server logged under an endpoint label such as "prepare-blob" or
  // "blob-upload". The count is cumulative until the log is cleared.
  std::size_t count(const std::string& endpoint) const { return server.requests(endpoint).size(); }

  DevServer server;
  std::optional<ComputerHttpClient> client;
};

// Each logged request carries its headers as [name, value] pairs in the order they were sent.
// Comparing the returned list checks both the order and that no extra header was sent.
std::vector<std::string> header_names(const json& request) {
  std::vector<std::string> names;
  for (const auto& header : request["headers"]) names.push_back(header[0]);
  return names;
}

// Returns the value of the first matching header, or "<absent>", so that a missing header fails an
// EXPECT_EQ with readable output.
std::string header_value(const json& request, const std::string& name) {
  for (const auto& header : request["headers"]) {
    if (header[0] == name) return header[1];
  }
  return "<absent>";
}

TEST(BlobUpload, UploadsOnceThenFindsTheBlobAvailable) {
  Fixture f;
  // A few MB, not a multiple of the 64 KiB chunks.
  const std::string content = test_support::sample_bytes(3 * 1024 * 1024 + 12345);
  // The client must return exactly this receipt: the staged digest and size, octet-stream, and the
  // app id as the only property.
  Staged staged(content);
  const SnapshotBlob expected{staged.upload.sha256, content.size(), "application/octet-stream",
                              json{{"app_id", kAppId}}};

  auto first = f.upload(staged.upload);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, expected);
  // Reads back what the server stored through its operator route, independently of the client.
  auto stored = f.server.send({"GET", "/operator/blobs/" + staged.upload.sha256, {}, {}});
  EXPECT_EQ(stored.status, 200u);
  // Uses EXPECT_TRUE rather than EXPECT_EQ so a mismatch prints the stored size instead of
  // megabytes of bytes.
  EXPECT_TRUE(stored.body == content) << "the server stored " << stored.body.size() << " other bytes";

  auto prepares = f.server.requests("prepare-blob");
  auto puts = f.server.requests("blob-upload");
  ASSERT_EQ(prepares.size(), 1u);
  ASSERT_EQ(puts.size(), 1u);
  const json& prepare = prepares[0];
  EXPECT_EQ(prepare["method"], "POST");
  EXPECT_EQ(prepare["target"], "/v1/prepare_blob");
  // An exact string, so it pins compact JSON, the key order app_id, sha256, byte_size, and
  // byte_size as a bare number.
  EXPECT_EQ(prepare["body"], R"({"app_id":"app-7","sha256":")" + staged.upload.sha256 + R"(","byte_size":)" +
                                 std::to_string(content.size()) + "}");
  EXPECT_EQ(header_names(prepare), (std::vector<std::string>{"Host", "Authorization", "x-vorn-app-id", "Accept",
                                                             "Content-Type", "Content-Length"}));
  EXPECT_EQ(header_value(prepare, "Content-Type"), "application/json");
  const json& put = puts[0];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["target"], "/v1/blobs/" + staged.upload.sha256);
  EXPECT_EQ(header_names(put), (std::vector<std::string>{"Host", "Authorization", "x-vorn-app-id", "Accept",
                                                         "Content-Type", "Content-Length"}));
  EXPECT_EQ(header_value(put, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(header_value(put, "Content-Length"), std::to_string(content.size()));
  // Checks that apply to both requests: the credential, the app id, the JSON Accept header and a
  // 200 answer.
  for (const json* request : {&prepare, &put}) {
    EXPECT_EQ(header_value(*request, "Authorization"), "Computer secret credential");
    EXPECT_EQ(header_value(*request, "x-vorn-app-id"), kAppId);
    EXPECT_EQ(header_value(*request, "Accept"), "application/json");
    EXPECT_EQ((*request)["status"], 200);
  }

  // The server holds the content now: it answers "available" and nothing is sent.
  auto again = f.upload(staged.upload);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, expected);
  // Prepare counts are cumulative, so 2 means one more prepare, while the PUT count stays at 1.
  EXPECT_EQ(f.count("prepare-blob"), 2u);
  EXPECT_EQ(f.count("blob-upload"), 1u);
}

TEST(BlobUpload, FailuresGiveTheirTexts) {
  const std::string content = test_support::sample_bytes(100 * 1024);
  const std::string digest = computer::sha256_hex(content);
  const std::string other = computer::sha256_hex("other");
  // A signed size, so the table can also put -1 and size + 1 into fake receipts.
  const auto size = static_cast<std::int64_t>(content.size());
  auto blob = [](const std::string& hash, std::int64_t bytes) {
    return json{{"hash", hash}, {"size", bytes}, {"media_type", "text/plain"}, {"properties", json::object()}};
  };
  auto respond = [](const char* endpoint, int status, json body) {
    return json{{"kind", "respond"}, {"endpoint", endpoint}, {"status", status}, {"body", std::move(body)}};
  };
  auto respond_raw = [](const char* endpoint, int status, const char* text) {
    return json{{"kind", "respond"}, {"endpoint", endpoint}, {"status", status}, {"raw_body", text}};
  };
  // Missing deletes the file after it is staged. OtherDigest keeps the file but declares the
  // digest of "other", so the content no longer matches its name.
  enum class Staging { Intact, Missing, OtherDigest };
  struct Case {
    const char* name;
    json fault;  // null: none
    Staging staging;
    // The "…" suffix marks a prefix match, used where the rest of the text is parser or socket
    // detail.
    std::string error;  // exact, or the start when it ends with "…"
    std::size_t puts;
  };
  // Faults on prepare-blob end the upload before any PUT, so those cases expect 0 puts. "staged
  // file gone" also logs no PUT, even though its text names the upload step.
  const std::vector<Case> cases = {
      {"prepare refused", respond("prepare-blob", 503, nullptr), Staging::Intact, "blob prepare failed: HTTP 503", 0},
      {"prepare not JSON", respond_raw("prepare-blob", 200, "not json"), Staging::Intact,
       "invalid blob prepare response: [json.exception.parse_error…", 0},
      {"prepare without status", respond("prepare-blob", 200, json::object()), Staging::Intact,
       "invalid blob prepare response: missing field `status`", 0},
      {"prepare with another status", respond("prepare-blob", 200, {{"status", "pending"}}), Staging::Intact,
       "invalid blob prepare response: unknown variant `pending`, expected `available` or `upload_required`", 0},
      {"available without blob", respond("prepare-blob", 200, {{"status", "available"}}), Staging::Intact,
       "invalid blob prepare response: missing field `blob`", 0},
      {"available with a negative size", respond("prepare-blob", 200, {{"status", "available"}, {"blob", blob(digest, -1)}}),
       Staging::Intact, "invalid blob prepare response: invalid value: integer `-1`, expected u64", 0},
      {"available with another hash", respond("prepare-blob", 200, {{"status", "available"}, {"blob", blob(other, size)}}),
       Staging::Intact, "blob receipt mismatch", 0},
      {"upload refused", respond("blob-upload", 500, nullptr), Staging::Intact, "blob upload failed: HTTP 500", 1},
      {"content not matching its digest", nullptr, Staging::OtherDigest, "blob upload failed: HTTP 400", 1},
      {"staged file gone", nullptr, Staging::Missing, "blob upload failed: error sending request for url (…", 0},
      {"receipt not JSON", respond_raw("blob-upload", 200, "{"), Staging::Intact,
       "invalid blob upload receipt: [json.exception.parse_error…", 1},
      {"receipt missing a member", respond("blob-upload", 200, {{"hash", digest}, {"size", size}}), Staging::Intact,
       "invalid blob upload receipt: missing field `media_type`", 1},
      {"receipt with another hash", respond("blob-upload", 200, blob(other, size)), Staging::Intact,
       "blob receipt mismatch", 1},
      {"receipt with another size", respond("blob-upload", 200, blob(digest, size + 1)), Staging::Intact,
       "blob receipt mismatch", 1},
  };
  // One server and client serve all cases, so each iteration clears the request log and the faults
  // itself.
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log makes the counts at the end of the loop per case, not cumulative.
    f.server.op("DELETE", "/operator/requests");
    if (!c.fault.is_null()) f.server.add_fault(c.fault);
    Staged staged(content);
    if (c.staging == Staging::Missing) std::filesystem::remove(staged.path);
    if (c.staging == Staging::OtherDigest) staged.upload.sha256 = other;

    auto uploaded = f.upload(staged.upload);
    ASSERT_FALSE(uploaded.has_value());
    // "…" is several bytes in UTF-8, so its length is taken from a std::string rather than assumed
    // to be 1.
    if (c.error.ends_with("…")) {
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(uploaded.error().starts_with(start)) << uploaded.error();
    } else {
      EXPECT_EQ(uploaded.error(), c.error);
    }
    // Every case, failing or not, makes exactly one prepare request.
    EXPECT_EQ(f.count("prepare-blob"), 1u);
    EXPECT_EQ(f.count("blob-upload"), c.puts);
    // Clears the faults so the next case starts against an unfaulted server.
    f.server.clear_faults();
  }
}

TEST(BlobUpload, UnreachableServerFailsThePreparation) {
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto client = ComputerHttpClient::create(url, "c");
  ASSERT_TRUE(client.has_value());
  Staged staged("x");
  auto uploaded = run_async(client->upload_snapshot(staged.upload));
  ASSERT_FALSE(uploaded.has_value());
  // The error carries the full URL including /v1/prepare_blob, followed by the OS reason.
  EXPECT_EQ(uploaded.error(),
            "blob prepare failed: error sending request for url (" + url + "/v1/prepare_blob): Connection refused");
}

TEST(BlobUpload, CancelledUploadLeavesNoConnectionBehind) {
  Fixture f;
  const std::string content = test_support::sample_bytes(1024 * 1024 + 7);
  Staged staged(content);
  // The server takes the upload and holds back its answer.
  f.server.add_fault({{"kind", "delay"}, {"endpoint", "blob-upload"}, {"delay_ms", 60000}});

  asio::io_context io;
  asio::cancellation_signal cancel;
  // The spawned lambdas capture their own copies of the client and the upload. The final
  // connection check reads this local client.
  ComputerHttpClient client = *f.client;
  BlobUpload upload = staged.upload;
  auto first = test_support::spawn_recorded(
      io, [client, upload]() { return client.upload_snapshot(upload); }, cancel.slot());
  // Waits until the PUT has reached the server, so the cancel lands in the middle of the upload
  // rather than during prepare.
  ASSERT_TRUE(test_support::run_until(io, [&] { return f.count("blob-upload") == 1; }));
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(test_support::run_until(io, [&] { return first->done; }));
  // Accepts either an exception or an error value from the cancelled upload, but not a receipt.
  EXPECT_FALSE(first->value && first->value->has_value());

  // The half-used connection was closed: the next upload opens a new one and
  // gets its own answer.
  f.server.clear_faults();
  // No cancellation slot here, and the delay fault is gone, so this upload runs to its end.
  auto second = test_support::spawn_recorded(io, [client, upload]() { return client.upload_snapshot(upload); });
  ASSERT_TRUE(test_support::run_until(io, [&] { return second->done; }));
  // On failure, prints the error text, or "threw" when no value was recorded.
  ASSERT_TRUE(second->value && second->value->has_value()) << (second->value ? second->value->error() : "threw");
  EXPECT_EQ((*second->value)->hash, staged.upload.sha256);
  // Four requests over two connections, each upload needing at least one, means the first upload
  // sent both its requests on one connection. That connection was not reused after the cancel, and
  // the second upload opened exactly one new one.
  EXPECT_EQ(client.client().connections_opened(), 2u);
}

}  // namespace
