// The typical road against a server nobody here wrote: Debian's nginx serving the generated
// library over TLS on 127.0.0.1:443 with gzip on, reached by the manifest's own host names
// through a private /etc/hosts, with no proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "download/manifest.h"
#include "e2e/wizard_road.h"
#include "support/test_ca.h"

namespace corvalen::e2e {
namespace {

using namespace std::chrono_literals;

// True when something accepts a connection; no data is sent. It serves both to find the port taken
// beforehand and to see when nginx is ready.
bool loopback_port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return answered;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// nginx's $args holds the query without its question mark, so the part after the mark is what the
// configuration compares.
std::string wallpaper_query() {
  const std::string& url = DOWNLOAD_FILES[3].url;
  return url.substr(url.find('?') + 1);
}

// Only the site configuration is ours; nginx itself is the archive's, unchanged.
std::string nginx_conf(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  std::ostringstream c;
  // With "daemon off" nginx stays the spawned process, so ChildProcess can watch and stop it.
  // "user root" lets the workers read the test's folder whatever its permissions. A
  // gzip_min_length of 1 leaves only empty bodies uncompressed, and the log format is the one the
  // test compares line by line at its end.
  c << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
    << "pid \"" << d << "/nginx.pid\";\nerror_log \"" << d << "/error.log\";\n"
    << "events { worker_connections 64; }\n"
    << "http {\n"
    << "  log_format road '$host $request_uri $status \"$sent_http_content_encoding\"';\n"
    << "  access_log \"" << d << "/access.log\" road;\n"
    << "  default_type application/octet-stream;\n"
    << "  types { image/png png; }\n"
    << "  gzip on;\n  gzip_types application/octet-stream;\n  gzip_min_length 1;\n"
    << "  ssl_certificate \"" << d << "/server.pem\";\n  ssl_certificate_key \"" << d << "/server.key\";\n"
    << "  server {\n    listen 127.0.0.1:443 ssl;\n    server_name " << OBJECT_STORAGE_HOST << ";\n"
    << "    root \"" << d << "/storage\";\n    location / { try_files $uri =404; }\n  }\n"
    << "  server {\n    listen 127.0.0.1:443 ssl;\n    server_name " << FILE_SHARING_HOST << ";\n"
    << "    gzip off;\n    location = /uc {\n"
    << "      if ($args != \"" << wallpaper_query() << "\") { return 404; }\n"
    << "      default_type image/png;\n      alias \"" << d << "/share/Wallpaper.png\";\n    }\n  }\n"
    << "}\n";
  return c.str();
}

using NginxRoadTest = WizardRoad;

TEST_F(NginxRoadTest, TypicalRoadAgainstNginxWithGzip) {
  if (::geteuid() != 0) GTEST_SKIP() << "nginx on port 443 and a private /etc/hosts (unshare -m) need root";
  // This has to come before nginx starts: a server already on the port would answer the readiness
  // check below in its place.
  if (loopback_port_answers(443)) GTEST_SKIP() << "port 443 on 127.0.0.1 is taken by another server";

  const std::filesystem::path dir = std::filesystem::path(work_.path()) / "nginx";
  TestCa ca("Corvalen nginx road CA");
  // One certificate covers both host names, because the two server blocks share the key pair set
  // at the http level.
  const TestCertificate certificate =
      ca.issue({std::string(OBJECT_STORAGE_HOST), std::string(FILE_SHARING_HOST)});
  write_text(dir / "server.pem", certificate.cert_pem);
  write_text(dir / "server.key", certificate.key_pem);
  const std::filesystem::path ca_file = ca.write_pem(dir, "ca.pem");
  for (const LibraryFile& file : library_) {
    if (file.host == FILE_SHARING_HOST) {
      write_text(dir / "share" / "Wallpaper.png", file.body);
    } else {
      // The storage host looks a file up by its URI under this folder, so the layout on disk has
      // to follow the request targets.
      write_text(dir / "storage" / target_path(file.target), file.body);
    }
  }
  write_text(dir / "nginx.conf", nginx_conf(dir));
  const std::filesystem::path hosts = dir / "hosts";
  write_text(hosts, "127.0.0.1 localhost\n127.0.0.1 " + std::string(OBJECT_STORAGE_HOST) + "\n127.0.0.1 " +
                        std::string(FILE_SHARING_HOST) + "\n");
  // Kept to show at the end that the bind mount did not reach the hosts file outside the program's
  // namespace.
  const std::string system_hosts = read_file("/etc/hosts");

  SpawnOptions options;
  // -e names the error log for messages that come before the configuration has been read, so a
  // faulty configuration is reported there too.
  options.argv = {"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()};
  options.env = {"PATH=" + path_variable()};
  options.output_folder = dir;
  options.name = "nginx";
  ChildProcess nginx(std::move(options));
  // The wait also ends when nginx exits, so a failed start is noticed at once instead of at the
  // timeout. The assertion after it tells the two outcomes apart.
  ASSERT_TRUE(wait_until([&] { return loopback_port_answers(443) || !nginx.running(); }))
      << read_file(dir / "error.log");
  ASSERT_TRUE(nginx.running()) << nginx.stderr_text() << read_file(dir / "error.log");

  std::vector<std::string> env;
  // The proxy entry is dropped so that the program connects directly, and the certificate file
  // gives way to this test's own CA. Two entries of one name would leave open which of them
  // counts.
  for (const std::string& entry : program_environment()) {
    if (entry.rfind("https_proxy=", 0) == 0 || entry.rfind("SSL_CERT_FILE=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("SSL_CERT_FILE=" + ca_file.string());
  // The hosts file is bound over /etc/hosts in the program's own mount namespace only.
  start_program({"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts.string()}, env);

  const std::string destination = work_.path() + "/dest";
  std::filesystem::create_directory(destination);
  walk_to_download(destination);
  window_.click(download_page().start);
  const std::vector<Box> boxes = finish_run();
  // A single box means that no file failed, since each failure would add one; its title then shows
  // that it is the completion message.
  ASSERT_EQ(boxes.size(), 1u) << boxes.front().message;
  EXPECT_EQ(boxes[0].title, text("info_completed_title"));
  window_.dismiss_box();
  next();
  expect_step(5);
  press("close");
  expect_exit_zero();
  expect_complete_library(destination);
  EXPECT_EQ(read_file("/etc/hosts"), system_hosts);

  // nginx's own log: every entry once, in manifest order, the samples sent gzipped.
  std::istringstream log(read_file(dir / "access.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // An equal count comes first, as it makes lines[i] valid below and shows that no file was asked
  // for twice.
  ASSERT_EQ(lines.size(), library_.size()) << read_file(dir / "access.log");
  for (std::size_t i = 0; i < library_.size(); ++i) {
    const LibraryFile& file = library_[i];
    // The file sharing host has gzip off and an empty body is below the minimum length, so both
    // are logged with "-", nginx's mark for a header that was not sent.
    const bool gzipped = file.host == OBJECT_STORAGE_HOST && !file.body.empty();
    EXPECT_EQ(lines[i], file.host + " " + file.target + " 200 \"" + (gzipped ? "gzip" : "-") + "\"");
  }
}

}  // namespace
}  // namespace corvalen::e2e
