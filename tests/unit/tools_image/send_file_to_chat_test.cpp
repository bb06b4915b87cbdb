#include "builtin_tools/image_tools/send_file_to_chat.hpp"
#include "builtin_tools/image_tools/upload_client.hpp"

#include "image_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvel::tools {
namespace {

using nlohmann::json;
using test::FakePlatform;
using test::SimRequest;
using test::SimResponse;
namespace fs = std::filesystem;

class SendFileToChatTest : public ::testing::Test {
 protected:
  SendFileToChatTest() {
    for (char const* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.clear(name);
    env_.set("NORVEL_MAIN_API_BASE", platform_.main_api_base());
    test::sign_in(rt_, "user-1", "tok-1");
  }
  ~SendFileToChatTest() override { test::sign_out(rt_); }

  std::string file(std::string const& name, std::string const& content = "a,b\n1,2\n") {
    fs::path const path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  Result<std::string> execute(json args) {
    return test::run_on_blocking_pool(rt_, [args = std::move(args)] { return send_file_to_chat_execute(args); });
  }
  std::string error_of(json args) {
    auto r = execute(std::move(args));
    return r ? "unexpected success: " + *r : r.error().message;
  }

  test::ScopedEnv env_;
  FakePlatform platform_;
  runtime::Runtime rt_;
  test::TempFolder dir_;
};

TEST_F(SendFileToChatTest, UploadsTheFileUnchangedAndDescribesIt) {
  std::string const path = file("sales.csv");
  auto result = execute({{"file_path", path}, {"display_name", "报表.pdf"}, {"caption", "这是您要的销售报表"},
                         {"_SYS_FLOW_ID", "flow-3"}});
  ASSERT_TRUE(result) << result.error().message;

  auto const tokens = platform_.token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(tokens[0].body, R"({"content_type":"text/csv","file_size":8,"filename":"报表.pdf","flow_id":"flow-3"})");
  auto const puts = platform_.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "a,b\n1,2\n");
  EXPECT_EQ(puts[0].header("Content-Type"), "text/csv");
  EXPECT_FALSE(puts[0].header("Authorization"));

  json const parsed = json::parse(*result);
  std::string const expires = parsed.value("expires_at", "");
  EXPECT_EQ(expires.size(), 20u);
  EXPECT_EQ(*result, json({{"__norvel_attachment__", true},
                           {"url", "http://files.example.test/1"},
                           {"filename", "报表.pdf"},
                           {"size", 8},
                           {"mime_type", "text/csv"},
                           {"expires_at", expires},
                           {"local_path", path},
                           {"backend", "sim"},
                           {"caption", "这是您要的销售报表"}})
                         .dump());
  EXPECT_EQ(result->rfind(R"({"__norvel_attachment__":true,"backend":"sim","caption":)", 0), 0u) << *result;
}

TEST_F(SendFileToChatTest, OptionalTextsAndFlowDefaults) {
  std::string const path = file("notes.txt");
  auto result = execute({{"file_path", path}, {"display_name", ""}, {"caption", ""}, {"_SYS_FLOW_ID", ""}});
  ASSERT_TRUE(result) << result.error().message;
  json const parsed = json::parse(*result);
  EXPECT_EQ(parsed["filename"], "notes.txt");
  EXPECT_FALSE(parsed.contains("caption"));
  EXPECT_EQ(json::parse(platform_.token_requests().back().body)["flow_id"], "default");

  auto spaced = execute({{"file_path", path}, {"display_name", "  "}, {"_SYS_USER_ID", ""}});
  ASSERT_TRUE(spaced) << spaced.error().message;
  EXPECT_EQ(json::parse(*spaced)["filename"], "  ");
}

TEST_F(SendFileToChatTest, SizeLimitIsFortyFiveMebibytes) {
  for (auto const& [name, size] : {std::pair{"exact.bin", 47185920}, std::pair{"over.bin", 47185921}}) {
    file(name, "");
    fs::resize_file(dir_.path() / name, static_cast<std::uintmax_t>(size));
  }
  auto exact = execute({{"file_path", (dir_.path() / "exact.bin").string()}});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(json::parse(*exact)["size"], 47185920);
  EXPECT_EQ(platform_.puts().back().body.size(), 47185920u);

  EXPECT_EQ(error_of({{"file_path", (dir_.path() / "over.bin").string()}}),
            "文件 47185921 字节超出 45MB 上限（实际 45.00 MB）");
  EXPECT_EQ(platform_.token_requests().size(), 1u);
}

TEST_F(SendFileToChatTest, RefusalsBeforeAnyUpload) {
  fs::create_directory(dir_.path() / "folder");
  fs::create_directory(dir_.path() / "keys");
  file("empty.txt", "");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  fs::create_symlink(dir_.path() / "folder", dir_.path() / "folder-link");
  auto p = [this](std::string const& name) { return (dir_.path() / name).string(); };
  for (std::string const name : {".env", ".env.local", ".ENV.PROD", "ID_RSA", "backup.PEM", "prod.env", "keys/server.key",
                                 "store.KEYSTORE", "shadow", "Passwd", "my.id_rsa", "secret.Asc"})
    file(name);

  std::vector<std::pair<json, std::string>> const cases = {
      {json::object(), "缺少必需参数: file_path"},
      {{{"file_path", 7}}, "缺少必需参数: file_path"},
      {{{"file_path", "  "}}, "参数 file_path 不能为空字符串"},
      {{{"file_path", p("missing.txt")}}, "文件不存在: " + p("missing.txt")},
      {{{"file_path", p("dangling")}}, "文件不存在: " + p("dangling")},
      {{{"file_path", p("folder")}}, "不是常规文件（可能是目录或符号链接）: " + p("folder")},
      {{{"file_path", p("folder-link")}}, "不是常规文件（可能是目录或符号链接）: " + p("folder-link")},
      {{{"file_path", p("empty.txt")}}, "文件为空 (0 字节)，无意义上传"},
      {{{"file_path", p(".env")}}, "禁止上传敏感文件类型 (扩展名命中黑名单): " + p(".env")},
      {{{"file_path", p("prod.env")}}, "禁止上传敏感文件类型 (扩展名命中黑名单): " + p("prod.env")},
      {{{"file_path", p("backup.PEM")}}, "禁止上传敏感文件类型 (扩展名命中黑名单): " + p("backup.PEM")},
      {{{"file_path", p("keys/server.key")}}, "禁止上传敏感文件类型 (扩展名命中黑名单): " + p("keys/server.key")},
      {{{"file_path", p("store.KEYSTORE")}}, "禁止上传敏感文件类型 (扩展名命中黑名单): " + p("store.KEYSTORE")},
      {{{"file_path", p("my.id_rsa")}}, "禁止上传敏感文件类型 (扩展名命中黑名单): " + p("my.id_rsa")},
      {{{"file_path", p("secret.Asc")}}, "禁止上传敏感文件类型 (扩展名命中黑名单): " + p("secret.Asc")},
      {{{"file_path", p(".env.local")}}, "禁止上传敏感文件 (文件名命中黑名单): .env.local"},
      {{{"file_path", p(".ENV.PROD")}}, "禁止上传敏感文件 (文件名命中黑名单): .ENV.PROD"},
      {{{"file_path", p("ID_RSA")}}, "禁止上传敏感文件 (文件名命中黑名单): ID_RSA"},
      {{{"file_path", p("shadow")}}, "禁止上传敏感文件 (文件名命中黑名单): shadow"},
      {{{"file_path", p("Passwd")}}, "禁止上传敏感文件 (文件名命中黑名单): Passwd"},
  };
  for (auto const& [args, expected] : cases) EXPECT_EQ(error_of(args), expected) << args.dump();
  EXPECT_TRUE(platform_.server.requests().empty());

  // The lists look at names only.
  for (std::string const name : {"id_rsa.pub", ".env.staging", "key.txt"}) {
    auto ok = execute({{"file_path", file(name)}});
    EXPECT_TRUE(ok) << name << ": " << ok.error().message;
  }
}

TEST_F(SendFileToChatTest, SignInIsRequired) {
  std::string const path = file("a.txt");
  test::sign_out(rt_);
  EXPECT_EQ(error_of({{"file_path", path}}), "无法获取当前用户 ID（请确认 desktop 已登录）");
  EXPECT_EQ(error_of({{"file_path", path}, {"_SYS_USER_ID", "u"}}), "无法获取登录 token（请确认 desktop 已登录）");
  EXPECT_TRUE(platform_.server.requests().empty());
}

TEST_F(SendFileToChatTest, UploadFailuresAreReturnedUnchanged) {
  std::string const path = file("a.txt");
  FakePlatform refusing([](SimRequest const& r) -> std::optional<SimResponse> {
    if (r.method == "POST") return SimResponse::json(401, R"({"detail":"Token expired"})");
    return std::nullopt;
  });
  env_.set("NORVEL_MAIN_API_BASE", refusing.main_api_base());
  EXPECT_EQ(error_of({{"file_path", path}}), "upload-token 接口返回 401 Unauthorized: Token expired");
  EXPECT_TRUE(refusing.puts().empty());

  FakePlatform failing_storage([](SimRequest const& r) -> std::optional<SimResponse> {
    if (r.method == "PUT") return SimResponse{403, {}, "<Error>AccessDenied</Error>", false, {}, {}};
    return std::nullopt;
  });
  env_.set("NORVEL_MAIN_API_BASE", failing_storage.main_api_base());
  EXPECT_EQ(error_of({{"file_path", path}}), "PUT 上传失败 status=403 Forbidden: <Error>AccessDenied</Error>");
}

TEST(MimeTypeForPath, ExtensionOfTheFinalComponent) {
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"/d/a.txt", "text/plain"}, {"x.log", "text/plain"}, {"run.py", "text/plain"}, {"t.csv", "text/csv"},
      {"README.MD", "text/markdown"}, {"a.json", "application/json"}, {"a.xml", "text/xml"},
      {"c.yaml", "text/x-yaml"}, {"c.YML", "text/x-yaml"}, {"r.pdf", "application/pdf"},
      {"r.doc", "application/msword"},
      {"r.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"r.xls", "application/vnd.ms-excel"},
      {"r.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"r.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"a.zip", "application/zip"}, {"a.tar.gz", "application/gzip"}, {"a.7z", "application/x-7z-compressed"},
      {"p.png", "image/png"}, {"p.JPG", "image/jpeg"}, {"p.webp", "image/webp"}, {"p.svg", "image/svg+xml"},
      {"s.mp3", "audio/mpeg"}, {"v.mp4", "video/mp4"}, {"i.html", "text/html"}, {"setup.exe", "application/octet-stream"},
      {"README", "application/octet-stream"}, {".gitignore", "application/octet-stream"},
      {"name.", "application/octet-stream"}, {"a.unknownext", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
  };
  for (auto const& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
}

}  // namespace
}  // namespace norvel::tools
