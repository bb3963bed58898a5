// The deployment records, their JSON forms, the input checks and the generated files and arguments.
#include "web/deployment_records.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <ctime>

#include "common/json_reader.h"
#include "common/strings.h"
#include "common/time.h"

namespace tarnix::web {

// Found by the JSON reader through argument-dependent lookup, so they live beside the records.
void ReadMembers(json::Reader& r, ResourceConfig& out) {
  r.Real("minCpu", out.min_cpu);
  r.Integer("minRam", out.min_ram);
  r.Integer("minDisk", out.min_disk);
}

void ReadMembers(json::Reader& r, DeploymentConfig& out) {
  r.String("appType", out.app_type);
  r.String("language", out.language);
  r.Integer("port", out.port);
  r.String("buildCommand", out.build_command);
  r.String("startCommand", out.start_command);
  r.StringMap("envVars", out.env_vars);
  r.Object("resources", out.resources);
}

void ReadMembers(json::Reader& r, DeployRequest& out) {
  r.String("deploymentId", out.deployment_id);
  r.String("repositoryUrl", out.repository_url);
  r.String("branch", out.branch);
  r.Integer("port", out.port);
  r.Object("config", out.config);
  r.String("deployToken", out.deploy_token);
}

void ReadMembers(json::Reader& r, CapacityCheckRequest& out) {
  r.Object("resources", out.resources);
}

namespace {

using Clock = std::chrono::system_clock;

// The record as stored: times as text until they are parsed.
struct StoredRecord {
  DeploymentRecord record;
  std::string started_at;
  std::string updated_at;
};

void ReadMembers(json::Reader& r, StoredRecord& out) {
  r.String("deploymentId", out.record.deployment_id);
  r.String("status", out.record.status);
  r.String("containerId", out.record.container_id);
  r.Integer("port", out.record.port);
  r.String("repositoryUrl", out.record.repository_url);
  r.String("branch", out.record.branch);
  r.String("commitHash", out.record.commit_hash);
  r.Object("config", out.record.config);
  r.String("startedAt", out.started_at);
  r.String("updatedAt", out.updated_at);
}

// Request bodies must be one JSON object; an empty body is no JSON at all.
template <typename Record>
Result<Record> DecodeBody(std::string_view body) {
  auto document = json::Parse(body);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) {
    return Fail("expected a JSON object, got {}", document->type_name());
  }
  return json::ReadDocument<Record>(*document);
}

json::OrderedJson ToJson(const ResourceConfig& resources) {
  return {{"minCpu", resources.min_cpu},
          {"minRam", resources.min_ram},
          {"minDisk", resources.min_disk}};
}

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool HasControl(std::string_view text) { return std::ranges::any_of(text, IsControl); }

// A JSON string literal with only what JSON requires escaped, so ordinary commands read in the
// Dockerfile exactly as they were sent.
std::string JsonString(std::string_view text) {
  return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                       uint32_t(uint8_t(data[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The Authorization header value git sends for a token given as the user name.
std::string BasicCredential(std::string_view token) { return Base64(std::string(token) + ":"); }

bool ParseDigits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Result<DeployRequest> DecodeDeployRequest(std::string_view body) {
  return DecodeBody<DeployRequest>(body);
}

Result<CapacityCheckRequest> DecodeCapacityCheckRequest(std::string_view body) {
  return DecodeBody<CapacityCheckRequest>(body);
}

json::OrderedJson ToJson(const DeploymentConfig& config) {
  json::OrderedJson env = json::OrderedJson::object();
  for (const auto& [name, value] : config.env_vars) env[name] = value;
  return {{"appType", config.app_type},
          {"language", config.language},
          {"port", config.port},
          {"buildCommand", config.build_command},
          {"startCommand", config.start_command},
          {"envVars", std::move(env)},
          {"resources", ToJson(config.resources)}};
}

json::OrderedJson ToJson(const DeploymentRecord& record) {
  json::OrderedJson object;
  object["deploymentId"] = record.deployment_id;
  object["status"] = record.status;
  if (!record.container_id.empty()) object["containerId"] = record.container_id;
  object["port"] = record.port;
  object["repositoryUrl"] = record.repository_url;
  object["branch"] = record.branch;
  if (!record.commit_hash.empty()) object["commitHash"] = record.commit_hash;
  object["config"] = ToJson(record.config);
  object["startedAt"] = Rfc3339(record.started_at);
  object["updatedAt"] = Rfc3339(record.updated_at);
  return object;
}

Result<DeploymentRecord> DecodeDeploymentRecord(std::string_view text) {
  auto stored = json::Decode<StoredRecord>(text);
  if (!stored) return std::unexpected(stored.error());
  auto started = ParseTimestamp(stored->started_at);
  if (!started) return Wrap(started.error(), "\"startedAt\"");
  auto updated = ParseTimestamp(stored->updated_at);
  if (!updated) return Wrap(updated.error(), "\"updatedAt\"");
  stored->record.started_at = *started;
  stored->record.updated_at = *updated;
  return std::move(stored->record);
}

Result<Clock::time_point> ParseTimestamp(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const bool fields =
      ParseDigits(text, 0, 4, year) && text.size() > 19 && text[4] == '-' &&
      ParseDigits(text, 5, 2, month) && text[7] == '-' && ParseDigits(text, 8, 2, day) &&
      (text[10] == 'T' || text[10] == 't') && ParseDigits(text, 11, 2, hour) && text[13] == ':' &&
      ParseDigits(text, 14, 2, minute) && text[16] == ':' && ParseDigits(text, 17, 2, second);
  if (!fields) return Fail("not an RFC 3339 time: \"{}\"", text);
  size_t at = 19;
  int64_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return Fail("not an RFC 3339 time: \"{}\"", text);
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset_seconds = 0;
  const std::string_view zone = text.substr(std::min(at, text.size()));
  if (zone == "Z" || zone == "z") {
    offset_seconds = 0;
  } else {
    int offset_hours = 0, offset_minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        !ParseDigits(zone, 1, 2, offset_hours) || zone[3] != ':' ||
        !ParseDigits(zone, 4, 2, offset_minutes)) {
      return Fail("not an RFC 3339 time: \"{}\"", text);
    }
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                            std::chrono::day{unsigned(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
    return Fail("not an RFC 3339 time: \"{}\"", text);
  }
  const auto local = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
  return time_point_cast<Clock::duration>(local - seconds{offset_seconds} + nanoseconds{nanos});
}

std::string LogLine(Clock::time_point time, std::string_view level, std::string_view message) {
  const std::tm local = fmt::localtime(Clock::to_time_t(time));
  return fmt::format("[{:%Y-%m-%d %H:%M:%S}] {}: {}\n", local, level, message);
}

std::optional<std::string> CheckDeploymentId(std::string_view id) {
  auto is_lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !id.empty() && id.size() <= kMaxDeploymentIdLength && is_lower_alnum(id.front()) &&
            is_lower_alnum(id.back());
  // Between two runs of letters and digits: ".", "_", "__" or dashes.
  for (size_t at = 0; ok && at < id.size();) {
    if (is_lower_alnum(id[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < id.size() && !is_lower_alnum(id[end])) ++end;
    const std::string_view separator = id.substr(at, end - at);
    ok = separator == "." || separator == "_" || separator == "__" ||
         std::ranges::all_of(separator, [](char c) { return c == '-'; });
    at = end;
  }
  if (ok) return std::nullopt;
  return fmt::format(
      "Invalid deploymentId: use at most {} lower-case letters and digits, separated by '.', "
      "'_', '__' or '-', starting and ending with a letter or digit",
      kMaxDeploymentIdLength);
}

std::optional<std::string> CheckRepositoryUrl(std::string_view url) {
  const std::string only_https = "Invalid repositoryUrl: only https:// addresses can be deployed";
  if (!url.starts_with("https://")) return only_https;
  if (std::ranges::any_of(url, [](char c) { return c == ' ' || IsControl(c); })) {
    return "Invalid repositoryUrl: blanks and control characters are not allowed";
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->host().empty()) {
    return "Invalid repositoryUrl: not an https:// address with a host";
  }
  if (parsed->has_userinfo()) {
    return "Invalid repositoryUrl: give the access token as deployToken, not in the address";
  }
  return std::nullopt;
}

std::optional<std::string> CheckBranch(std::string_view branch) {
  if (branch.empty()) return std::nullopt;
  auto invalid = [] {
    return std::optional<std::string>("Invalid branch: not a valid branch name");
  };
  if (branch.starts_with('-') || branch.starts_with('/') || branch.ends_with('/') ||
      branch.ends_with('.') || branch == "@") {
    return invalid();
  }
  if (branch.find("..") != std::string_view::npos || branch.find("//") != std::string_view::npos ||
      branch.find("@{") != std::string_view::npos) {
    return invalid();
  }
  for (char c : branch) {
    if (IsControl(c) || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) {
      return invalid();
    }
  }
  // Each slash-separated part: not starting with "." and not ending with ".lock".
  size_t begin = 0;
  while (begin <= branch.size()) {
    size_t end = branch.find('/', begin);
    if (end == std::string_view::npos) end = branch.size();
    const std::string_view part = branch.substr(begin, end - begin);
    if (part.starts_with('.') || part.ends_with(".lock")) return invalid();
    begin = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> CheckEnvVarName(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos || HasControl(name)) {
    return fmt::format("Invalid config.envVars: {} is not a variable name", JsonString(name));
  }
  // The values reach the container through docker's own environment, so a name that docker or
  // the C library reads there would change what docker does (LD_PRELOAD runs code in it).
  std::string upper(name);
  std::ranges::transform(upper, upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  const bool reserved =
      upper.starts_with("LD_") || upper.starts_with("DOCKER_") || upper.starts_with("GLIBC_") ||
      upper.starts_with("MALLOC_") || upper == "GODEBUG" || upper == "GOGC" ||
      upper == "GOMEMLIMIT" || upper == "GOMAXPROCS" || upper == "GOTRACEBACK" || upper == "PATH" ||
      upper == "HOME" || upper == "TMPDIR" || upper == "GCONV_PATH" || upper == "LOCPATH" ||
      upper == "NLSPATH" || upper == "HOSTALIASES" || upper == "LOCALDOMAIN" ||
      upper == "RES_OPTIONS" || upper == "SSL_CERT_FILE" || upper == "SSL_CERT_DIR" ||
      upper == "XDG_CONFIG_HOME" || upper == "XDG_RUNTIME_DIR";
  if (reserved) {
    return fmt::format(
        "Invalid config.envVars: {} is reserved (the container engine's client reads it)",
        JsonString(name));
  }
  return std::nullopt;
}

std::optional<std::string> CheckDeployRequest(const DeployRequest& request) {
  if (auto fault = CheckDeploymentId(request.deployment_id)) return fault;
  if (auto fault = CheckRepositoryUrl(request.repository_url)) return fault;
  if (auto fault = CheckBranch(request.branch)) return fault;
  if (HasControl(request.deploy_token)) {
    return "Invalid deployToken: control characters are not allowed";
  }
  for (const auto& [name, value] : request.config.env_vars) {
    if (auto fault = CheckEnvVarName(name)) return fault;
    if (value.find('\0') != std::string::npos) {
      return fmt::format("Invalid config.envVars: the value of {} holds a NUL character", name);
    }
  }
  if (request.config.build_command.find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string::npos) {
    return "Invalid config.buildCommand: must be one line";
  }
  if (request.config.start_command.find('\0') != std::string::npos) {
    return "Invalid config.startCommand: holds a NUL character";
  }
  return std::nullopt;
}

Capacity ComputeCapacity(const SystemResources& system, int64_t active_deployments,
                         const ResourceConfig& wanted) {
  Capacity capacity;
  capacity.deployments = active_deployments;
  capacity.available_cpu = static_cast<double>(system.cpu_cores) * 0.8;
  capacity.available_ram = static_cast<int64_t>(static_cast<double>(system.memory_mib) * 0.8);
  capacity.available_disk = static_cast<int64_t>(static_cast<double>(system.disk_mib) * 0.8);
  capacity.max_deployments =
      std::min({static_cast<int64_t>(capacity.available_cpu), capacity.available_ram / 2048,
                capacity.available_disk / 5120, kMaxDeployments});
  capacity.available =
      active_deployments < capacity.max_deployments && capacity.available_cpu >= wanted.min_cpu &&
      capacity.available_ram >= wanted.min_ram && capacity.available_disk >= wanted.min_disk;
  capacity.current_load =
      capacity.max_deployments > 0
          ? static_cast<double>(active_deployments) / static_cast<double>(capacity.max_deployments)
          : 0.0;
  return capacity;
}

json::OrderedJson ToJson(const Capacity& capacity) {
  return {{"available", capacity.available},           {"availableCpu", capacity.available_cpu},
          {"availableRam", capacity.available_ram},    {"availableDisk", capacity.available_disk},
          {"currentLoad", capacity.current_load},      {"deployments", capacity.deployments},
          {"maxDeployments", capacity.max_deployments}};
}

int64_t FirstInteger(std::string_view text) {
  const size_t begin = text.find_first_of("0123456789");
  if (begin == std::string_view::npos) return 0;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + begin, text.data() + text.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

std::optional<int64_t> TotalFromFree(std::string_view output) {
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = Trim(output.substr(begin, end - begin));
    if (line.starts_with("Mem:")) {
      const std::string_view rest = Trim(line.substr(4));
      if (rest.empty() || rest[0] < '0' || rest[0] > '9') return std::nullopt;
      return FirstInteger(rest);
    }
    begin = end + 1;
  }
  return std::nullopt;
}

Result<int64_t> AvailableFromDf(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string_view::npos) end = output.size();
    lines.push_back(output.substr(begin, end - begin));
    begin = end + 1;
  }
  if (lines.size() < 2) return Fail("unexpected df output");
  std::vector<std::string_view> fields;
  std::string_view line = lines[1];
  while (!(line = Trim(line)).empty()) {
    const size_t end = line.find_first_of(kAsciiSpace);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line = line.substr(end);
  }
  if (fields.size() < 4) return Fail("unexpected df output format");
  int64_t available = 0;
  const auto [end, error] =
      std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), available);
  if (error != std::errc() || end != fields[3].data() + fields[3].size()) {
    return Fail("unexpected df output format");
  }
  return available;
}

std::string ImageName(std::string_view id) { return fmt::format("tarnix-deployment-{}", id); }
std::string ContainerName(std::string_view id) { return fmt::format("tarnix-deploy-{}", id); }

Result<std::string> GenerateDockerfile(const DeploymentConfig& config) {
  const std::string start = JsonString(config.start_command);
  if (config.app_type == "go") {
    return fmt::format(
        "FROM golang:1.22-alpine AS builder\n"
        "WORKDIR /app\n"
        "COPY go.* ./\n"
        "RUN go mod download\n"
        "COPY . .\n"
        "RUN {}\n"
        "FROM alpine:latest\n"
        "WORKDIR /app\n"
        "COPY --from=builder /app/bin/app .\n"
        "EXPOSE {}\n"
        "CMD [{}]\n",
        config.build_command, config.port, start);
  }
  if (config.app_type == "nextjs" || config.app_type == "nodejs") {
    return fmt::format(
        "FROM node:18-alpine\n"
        "WORKDIR /app\n"
        "COPY package*.json ./\n"
        "RUN npm ci --only=production\n"
        "COPY . .\n"
        "RUN {}\n"
        "EXPOSE {}\n"
        "CMD [\"sh\", \"-c\", {}]\n",
        config.build_command, config.port, start);
  }
  if (config.app_type == "python") {
    return fmt::format(
        "FROM python:3.11-slim\n"
        "WORKDIR /app\n"
        "COPY requirements.txt ./\n"
        "RUN pip install --no-cache-dir -r requirements.txt\n"
        "COPY . .\n"
        "EXPOSE {}\n"
        "CMD [\"sh\", \"-c\", {}]\n",
        config.port, start);
  }
  return Fail("unsupported app type: {}", config.app_type);
}

std::vector<std::string> GitCloneArguments(std::string_view url, std::string_view branch,
                                           std::string_view destination) {
  std::vector<std::string> argv = {"git", "-c", "protocol.allow=never", "-c",
                                   "protocol.https.allow=always",
                                   // A redirect would take the Authorization header along to
                                   // wherever it points.
                                   "-c", "http.followRedirects=false",
                                   // The owner's stored credentials must never go to an address
                                   // a stranger chose.
                                   "-c", "credential.helper=",
                                   // A link in the clone could point the generated Dockerfile, or
                                   // docker's build context, anywhere on this computer.
                                   "-c", "core.symlinks=false", "clone", "--depth", "1"};
  if (!branch.empty()) {
    argv.emplace_back("--branch");
    argv.emplace_back(branch);
  }
  argv.emplace_back("--");
  argv.emplace_back(url);
  argv.emplace_back(destination);
  return argv;
}

std::string RepositoryOrigin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::string(url);
  return fmt::format("{}://{}", std::string_view(parsed->scheme()),
                     std::string_view(parsed->encoded_host_and_port()));
}

std::vector<std::string> GitEnvironment(std::string_view token, std::string_view url) {
  std::vector<std::string> environment = {
      "GIT_TERMINAL_PROMPT=0", "GIT_PROTOCOL_FROM_USER=0", "GIT_ASKPASS=", "SSH_ASKPASS=",
      // The owner's own settings (helpers, rewritten addresses, headers, hooks) stay out of a
      // clone of a stranger's repository.
      "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_PARAMETERS=",
      // Large-file pointers stay pointers: nothing is fetched from the addresses they name.
      "GIT_LFS_SKIP_SMUDGE=1"};
  if (token.empty()) {
    environment.emplace_back("GIT_CONFIG_COUNT=0");
  } else {
    // Configuration given through the environment reaches this one command only: it is not
    // written into the clone, and other users cannot read another user's environment. The header
    // is configured for the repository's origin, not for every host.
    environment.emplace_back("GIT_CONFIG_COUNT=1");
    environment.emplace_back(
        fmt::format("GIT_CONFIG_KEY_0=http.{}/.extraHeader", RepositoryOrigin(url)));
    environment.emplace_back("GIT_CONFIG_VALUE_0=Authorization: Basic " + BasicCredential(token));
  }
  return environment;
}

std::vector<std::string> DockerRunArguments(std::string_view id, int64_t host_port,
                                            const DeploymentConfig& config) {
  std::vector<std::string> argv = {
      "docker",
      "run",
      "-d",
      "--name",
      ContainerName(id),
      "--network",
      std::string(kDeploymentNetwork),
      "-p",
      fmt::format("127.0.0.1:{}:{}", host_port, config.port),
      "--restart",
      "unless-stopped",
      "--memory",
      fmt::format("{}m", config.resources.min_ram),
      "--cpus",
      fmt::format("{:.2f}", config.resources.min_cpu),
      "--security-opt",
      "no-new-privileges",
      "--cap-drop",
      "ALL",
      "--cap-add",
      "NET_BIND_SERVICE",
      "--pids-limit",
      std::to_string(kContainerPidsLimit),
  };
  for (const auto& [name, value] : config.env_vars) {
    argv.emplace_back("-e");
    argv.emplace_back(name);
  }
  argv.emplace_back(ImageName(id));
  return argv;
}

std::vector<std::string> DockerRunEnvironment(const DeploymentConfig& config) {
  std::vector<std::string> environment;
  for (const auto& [name, value] : config.env_vars) environment.push_back(name + "=" + value);
  return environment;
}

std::vector<std::string> DockerNetworkCreateArguments() {
  return {"docker",
          "network",
          "create",
          "--driver",
          "bridge",
          "-o",
          "com.docker.network.bridge.enable_icc=false",
          std::string(kDeploymentNetwork)};
}

std::string StripTerminalControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  // Ends an escape string (OSC, DCS, ...) at BEL or ESC "\".
  auto skip_string = [&] {
    while (at < text.size()) {
      if (text[at] == '\a') {
        ++at;
        return;
      }
      if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '\\') {
        at += 2;
        return;
      }
      ++at;
    }
  };
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0x1b) {
      ++at;
      if (at >= text.size()) break;
      const char kind = text[at++];
      if (kind == '[') {
        // CSI: parameter and intermediate bytes, then one final byte.
        while (at < text.size() && (static_cast<unsigned char>(text[at]) < 0x40 ||
                                    static_cast<unsigned char>(text[at]) > 0x7e)) {
          ++at;
        }
        if (at < text.size()) ++at;
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        skip_string();
      } else if (static_cast<unsigned char>(kind) >= 0x20 &&
                 static_cast<unsigned char>(kind) <= 0x2f) {
        // nF sequences: intermediates, then one final byte.
        while (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x20 &&
               static_cast<unsigned char>(text[at]) <= 0x2f) {
          ++at;
        }
        if (at < text.size()) ++at;
      }
      continue;
    }
    // C1 controls as UTF-8 (U+0080 to U+009F): the same escapes in their one-character forms.
    if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
      const auto c1 = static_cast<unsigned char>(text[at + 1]);
      at += 2;
      if (c1 == 0x9b) {
        while (at < text.size() && (static_cast<unsigned char>(text[at]) < 0x40 ||
                                    static_cast<unsigned char>(text[at]) > 0x7e)) {
          ++at;
        }
        if (at < text.size()) ++at;
      } else if (c1 == 0x9d || c1 == 0x90 || c1 == 0x98 || c1 == 0x9e || c1 == 0x9f) {
        skip_string();
      }
      continue;
    }
    if (byte == '\r') {
      ++at;
      const bool line_end = at >= text.size() || text[at] == '\n' || text[at] == '\r';
      if (!line_end && !out.empty() && out.back() != '\n') out += '\n';
      continue;
    }
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
      ++at;
      continue;
    }
    out += text[at++];
  }
  return out;
}

SecretScrubber::SecretScrubber(std::string_view token) {
  if (token.empty()) return;
  secrets_.emplace_back(BasicCredential(token));
  secrets_.emplace_back(token);
  std::ranges::sort(secrets_, [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretScrubber::Scrub(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

}  // namespace tarnix::web
