// No secret that reaches the recorder, through the log or as an event or state, reaches its
// files: a service account's key file, a bearer header and a token reply.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/temp_dir.h"
#include "record_files.h"
#include "stand/support/recorder.h"
#include "stand/util/logging.h"
#include "stand/util/threads.h"

namespace stand::support {
namespace {

using testing::file_text;
using testing::recorded;

// A fresh RSA private key in PEM armour, as a service account's key file carries it.
std::string generated_private_key() {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("no key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The lines of the key's body: any one of them on disk would be a leak.
std::vector<std::string> body_lines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("-----")) lines.push_back(line);
  }
  return lines;
}

TEST(Secrets, NeverReachTheRecordsFiles) {
  const std::string pem = generated_private_key();
  const std::string key_file = nlohmann::ordered_json{{"type", "service_account"},
                                                      {"project_id", "stand-sheets"},
                                                      {"private_key_id", "4f2c"},
                                                      {"private_key", pem},
                                                      {"client_email", "stand@stand-sheets.iam.example"}}
                                   .dump(2);
  const std::string bearer_token = "ya29.a0AfB_byC-secret-bearer";
  const std::string access_token = "ya29.a0AfB_second-access";
  const std::string refresh_token = "1//0g-refresh-secret";
  const std::string token_reply = nlohmann::ordered_json{
      {"access_token", access_token},
      {"expires_in", 3599},
      {"refresh_token", refresh_token},
      {"token_type", "Bearer"}}.dump();

  testing::TempDir dir;
  SupportRecorder recorder(dir.path());
  // From a worker thread, as the upload's warnings come.
  NamedThread sheets("sheets", [&] {
    const auto log = logging::get("sheets");
    log->warn("ключ не прийнято: {}", key_file);
    log->error("запит відхилено\nAuthorization: Bearer {}\nAccept: */*", bearer_token);
    log->warn("відповідь: {}", token_reply);
  });
  ASSERT_TRUE(sheets.join_for(std::chrono::seconds(10)));
  recorder.event("remote_client_error", {{"error_type", key_file}, {"reply", token_reply}});
  recorder.publish({{"status", "running"}, {"note", "Authorization: Bearer " + bearer_token}});
  ASSERT_TRUE(recorded(recorder.folder(), "log", 3));
  ASSERT_TRUE(recorded(recorder.folder(), "remote_client_error"));
  recorder.close();

  const std::string events = file_text(recorder.folder() / EVENTS_FILE);
  const std::string state = file_text(recorder.folder() / STATE_FILE);
  ASSERT_NE(events.find("ключ не прийнято"), std::string::npos);  // the texts did arrive
  ASSERT_NE(state.find("Authorization: [REMOVED]"), std::string::npos);
  for (const std::string& written : {events, state}) {
    for (const std::string& line : body_lines(pem)) EXPECT_EQ(written.find(line), std::string::npos) << line;
    for (const std::string& secret : {bearer_token, access_token, refresh_token})
      EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  for (const auto& event : recorder.remote_snapshot().events) {
    const std::string text = event.dump();
    EXPECT_EQ(text.find(refresh_token), std::string::npos);
    EXPECT_EQ(text.find(body_lines(pem).front()), std::string::npos);
  }
}

}  // namespace
}  // namespace stand::support
