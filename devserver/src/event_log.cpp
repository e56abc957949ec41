/*
 * Keeps each computer's queue of ready-made event-stream frames, together with a lease record for
 * the stream that is open. The append variants build the frame text and pass it to append. append
 * gives the event the next id (queue size plus one), adds an "id: N" line when asked, and moves
 * the filler offset past that line. A generation counter guards the lease. open_lease and
 * drop_lease raise it, while delivered and close_lease act only when holds confirms the caller's
 * generation is still current, so a stream that has been superseded cannot change its successor's
 * lease. to_json shows the queues and leases for inspection.
 */
#include "event_log.h"

#include "http_message.h"

#include <chrono>

namespace devserver {

namespace {

// The invocation id of a tool invocation event, in either spelling the
// Computer accepts; empty for anything else.
std::string invocation_of(const nlohmann::json& data) {
  // A missing "type" defaults to null, which fails the comparison, so such data yields an empty
  // id.
  if (!data.is_object() || data.value("type", nlohmann::json()) != "computer.tool.execute") return {};
  auto payload = data.find("payload");
  if (payload == data.end() || !payload->is_object()) return {};
  // The camelCase key is tried first, so it wins when both keys are present.
  for (const char* key : {"invocationId", "invocation_id"}) {
    auto id = payload->find(key);
    if (id != payload->end() && id->is_string()) return id->get<std::string>();
  }
  return {};
}

std::string event_line(const std::string& event_name) {
  // When the name is empty, the line is left out and the client falls back to the default event
  // type.
  return event_name.empty() ? std::string() : "event: " + event_name + "\n";
}

}  // namespace

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t EventLog::append(const std::string& computer_id, std::string frame_after_id, bool with_id,
                               std::string invocation_id, std::uint64_t filler_bytes, std::size_t filler_at) {
  Queue& queue = queues_[computer_id];
  // Ids run 1..n with no gaps, so after can use an id directly as a vector index.
  std::uint64_t id = queue.events.size() + 1;
  std::string id_line = with_id ? "id: " + std::to_string(id) + "\n" : std::string();
  // For example, id 7 gives "id: 7\n" (6 bytes), so a filler_at of 10 becomes 16.
  std::size_t at = id_line.size() + filler_at;
  queue.events.push_back({id, id_line + std::move(frame_after_id), now_us(), std::move(invocation_id), filler_bytes, at});
  return id;
}

std::uint64_t EventLog::append_json(const std::string& computer_id, const nlohmann::json& data,
                                    const std::string& event_name) {
  // Compact JSON never contains a line feed, so it is one data line.
  return append(computer_id, event_line(event_name) + "data: " + dump_json(data) + "\n\n", true,
                invocation_of(data));
}

std::uint64_t EventLog::append_raw_data(const std::string& computer_id, const std::string& data,
                                        const std::string& event_name, std::uint64_t filler_bytes) {
  // For example, data "a\nb" gives "data: a\ndata: b\n". Data that ends in a line feed gets an
  // extra empty "data: " line.
  std::string lines = event_line(event_name);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = data.find('\n', start);
    lines += "data: " + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The filler goes before the LF of the last data line.
  std::size_t filler_at = lines.size() - 1;
  return append(computer_id, lines + "\n", true, {}, filler_bytes, filler_at);
}

std::uint64_t EventLog::append_raw_frame(const std::string& computer_id, std::string frame) {
  return append(computer_id, std::move(frame), false);
}

std::vector<QueuedEvent> EventLog::after(const std::string& computer_id, std::uint64_t id) const {
  auto found = queues_.find(computer_id);
  // An id of 2 returns the events from index 2, that is ids 3 onward. An unknown computer, or an
  // id at or past the end, gives an empty list.
  if (found == queues_.end() || id >= found->second.events.size()) return {};
  const auto& events = found->second.events;
  return {events.begin() + static_cast<std::ptrdiff_t>(id), events.end()};
}

std::uint64_t EventLog::open_lease(const std::string& computer_id, std::optional<std::string> last_event_id) {
  // operator[] creates the queue when the computer has none yet. The raised generation makes holds
  // fail for the previous stream.
  Lease& lease = queues_[computer_id].lease;
  ++lease.generation;
  ++lease.opened;
  lease.open = true;
  lease.end = StreamEnd::finish;  // a stream that is superseded ends normally
  lease.frames = 0;
  lease.last_event_id = std::move(last_event_id);
  return lease.generation;
}

bool EventLog::drop_lease(const std::string& computer_id, StreamEnd how) {
  auto found = queues_.find(computer_id);
  // With no open lease, the generation is left alone and any stream of the current generation
  // keeps running.
  if (found == queues_.end() || !found->second.lease.open) return false;
  Lease& lease = found->second.lease;
  ++lease.generation;
  lease.open = false;
  lease.end = how;
  return true;
}

bool EventLog::holds(const std::string& computer_id, std::uint64_t generation) const {
  auto found = queues_.find(computer_id);
  return found != queues_.end() && found->second.lease.generation == generation;
}

StreamEnd EventLog::end_of(const std::string& computer_id) const {
  auto found = queues_.find(computer_id);
  // A computer that has never had a queue ends normally.
  return found == queues_.end() ? StreamEnd::finish : found->second.lease.end;
}

void EventLog::delivered(const std::string& computer_id, std::uint64_t generation) {
  // Frames from a stream whose generation is stale are not counted.
  if (holds(computer_id, generation)) ++queues_[computer_id].lease.frames;
}

void EventLog::close_lease(const std::string& computer_id, std::uint64_t generation) {
  if (holds(computer_id, generation)) queues_[computer_id].lease.open = false;
}

nlohmann::json EventLog::queue_json(const std::string& computer_id, const Queue& queue) const {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& event : queue.events) {
    nlohmann::json entry{{"id", event.id}, {"frame", event.frame}, {"queued_at_us", event.queued_at_us}};
    if (event.filler_bytes > 0) entry["filler_bytes"] = event.filler_bytes;
    events.push_back(std::move(entry));
  }
  const Lease& lease = queue.lease;
  return {{"computer_id", computer_id},
          {"events", std::move(events)},
          {"lease",
           {{"open", lease.open},
            {"opened", lease.opened},
            {"frames", lease.frames},
            {"last_event_id", lease.last_event_id ? nlohmann::json(*lease.last_event_id) : nullptr}}}};
}

nlohmann::json EventLog::to_json(const std::optional<std::string>& computer_id) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, queue] : queues_) {
    if (!computer_id || *computer_id == id) out.push_back(queue_json(id, queue));
  }
  // A filter that names a computer with no queue still yields one empty entry with a closed lease,
  // and queues_ is not changed.
  if (computer_id && out.empty()) out.push_back(queue_json(*computer_id, Queue{}));
  return {{"computers", std::move(out)}};
}

}  // namespace devserver
