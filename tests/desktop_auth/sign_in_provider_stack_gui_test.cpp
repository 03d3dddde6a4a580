// The sign-in provider stand-in as the interface meets it: the provider's
// real browser script (served by the stand-in) runs in a headless WebKitGTK
// page with the production publishable key, redeems a one-time ticket or an
// e-mail code, and hands out session tokens that the cloud stand-in accepts
// after checking them against the provider's JWKS. The page lives on
// another host of the provider's domain, so the provider's cookies are
// first-party there, as they are for the product's own pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/http.h"
#include "support/devstack.h"
#include "support/gui.h"
#include "support/main_loop.h"

namespace norvelta::desktop_auth {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;
using nlohmann::json;

// The stand-ins as the fixture started them, and what the page needs of them.
struct Provider {
  std::string origin;  // https://clerk.norvelta.localhost:PORT
  std::string host;
  int port = 0;
  std::string ca_pem;
  fs::path server_certificate;
  std::string cloud;
};

class SignInProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    temp_ = new fs::path(test_support::use_temp_desktop_folders("provider-gui"));
    json info = test_support::devstack_info();
    provider_ = new Provider();
    provider_->origin = info.at("provider").get<std::string>();
    provider_->cloud = info.at("cloud").get<std::string>();
    const std::string authority = provider_->origin.substr(std::string("https://").size());
    provider_->host = authority.substr(0, authority.rfind(':'));
    provider_->port = std::stoi(authority.substr(authority.rfind(':') + 1));
    const fs::path ca_file = info.at("caFile").get<std::string>();
    provider_->server_certificate = ca_file.parent_path() / "server.pem";
    gchar* ca = nullptr;
    ASSERT_TRUE(g_file_get_contents(ca_file.c_str(), &ca, nullptr, nullptr));
    provider_->ca_pem = ca;
    g_free(ca);
    auto client = http::Client::create({.user_agent = "norvelta-test", .tls_roots_pem = provider_->ca_pem});
    ASSERT_TRUE(client) << client.error();
    client_ = new std::shared_ptr<http::Client>(*client);
  }

  static void TearDownTestSuite() {
    delete client_;
    delete provider_;
    std::error_code ec;
    fs::remove_all(*temp_, ec);
    delete temp_;
  }

  // Each test gets a browser of its own: a fresh, ephemeral cookie store
  // that keeps cookies of every host, as common browsers do for the hosts of
  // one site (WebKitGTK's default keeps only those of the page's own host).
  // The stand-in's certificate is trusted for its host, as the development
  // CA that issued it is trusted by the application's relay.
  void SetUp() override {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(provider_->server_certificate.c_str(), &error);
    ASSERT_TRUE(certificate) << (error ? error->message : "?");
    webkit_web_context_allow_tls_certificate_for_host(context_, certificate, provider_->host.c_str());
    g_object_unref(certificate);
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    open_page();
  }

  void TearDown() override {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }

  // The production publishable key of the stand-in's frontend API.
  static std::string publishable_key() {
    std::string encoded = base::encode_base64(provider_->host + ":" + std::to_string(provider_->port) + "$");
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return "pk_live_" + encoded;
  }

  // A page of the product on another host of the provider's domain that
  // loads the provider's script from the provider, as the provider's
  // loader writes the tag.
  void open_page() {
    const std::string domain = provider_->host.substr(provider_->host.find('.') + 1);
    const std::string base = "https://app." + domain + ":" + std::to_string(provider_->port) + "/";
    const std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><script async crossorigin=\"anonymous\" "
        "data-clerk-publishable-key=\"" +
        publishable_key() + "\" src=\"" + provider_->origin +
        "/npm/@clerk/clerk-js@6/dist/clerk.browser.js\"></script></head><body></body></html>";
    webkit_web_view_load_html(view_, html.c_str(), base.c_str());
    ASSERT_TRUE(test_support::spin_until([&] { return !webkit_web_view_is_loading(view_); }, 10s));
    ASSERT_EQ(page("for (let i = 0; i < 100 && !window.Clerk; i++) await new Promise((r) => setTimeout(r, 100));"
                   "await window.Clerk.load(); return window.Clerk.loaded;"),
              "true");
  }

  // Runs an async function body in the page; its result as JSON text.
  std::string page(const std::string& body) {
    auto answer = test_support::call_page_json(view_, body, nullptr, 30s);
    return answer.error ? "error: " + *answer.error : answer.value;
  }

  // A request to the provider's control routes.
  static json control(const std::string& method, const std::string& path, std::string body = {}) {
    http::Request request{.method = method, .url = provider_->origin + path};
    if (!body.empty()) request.body = std::move(body);
    auto response = (*client_)->send(request);
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      return nullptr;
    }
    std::string text;
    for (auto chunk = response->next_chunk(); chunk && !chunk->empty(); chunk = response->next_chunk()) text += *chunk;
    return json::parse(text, nullptr, false);
  }

  // The cloud stand-in's answer to GET /api/v1/me with `token`.
  static test_support::HttpAnswer me(const std::string& token) {
    return test_support::http_request(provider_->cloud, "GET", "/api/v1/me", "", token);
  }

  static inline fs::path* temp_ = nullptr;
  static inline Provider* provider_ = nullptr;
  static inline std::shared_ptr<http::Client>* client_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// The interface signs in through the script's sign-in resource as the
// provider's React package hands it out (`__internal_future`).
constexpr const char* kSignIn = "const signIn = window.Clerk.client.signIn.__internal_future;";

TEST_F(SignInProviderTest, ATicketSignsInAndTheSessionTokenOpensTheCloud) {
  const std::string ticket = control("POST", "/__control/tickets", "{}").value("ticket", "");
  ASSERT_FALSE(ticket.empty());
  std::string result = page(
      std::string(kSignIn) + "const redeemed = await signIn.ticket({ ticket: " + json(ticket).dump() +
      " }); if (redeemed.error) return 'ticket: ' + redeemed.error.message;"
      "const finalized = await signIn.finalize(); if (finalized.error) return 'finalize: ' + finalized.error.message;"
      "return [signIn.status, window.Clerk.user.id, await window.Clerk.session.getToken()];");
  json answer = json::parse(result, nullptr, false);
  ASSERT_TRUE(answer.is_array()) << result;
  EXPECT_EQ(answer[0], "complete");
  EXPECT_EQ(answer[1], "user_2demoNorveltaUser0001");
  auto cloud = me(answer[2].get<std::string>());
  EXPECT_EQ(cloud.status, 200) << cloud.body;
  EXPECT_EQ(json::parse(cloud.body, nullptr, false).value("userId", ""), "user_2demoNorveltaUser0001");
  // The client cookie is the provider's, out of the page's reach; the
  // script's own mark of the sign-in is on the page's host.
  EXPECT_EQ(page("return [document.cookie.includes('__client='), /__client_uat=[1-9]/.test(document.cookie)];"),
            "[false,true]");
  // A ticket redeems once.
  EXPECT_EQ(page("const again = await window.Clerk.client.signIn.create({ strategy: 'ticket', ticket: " +
                 json(ticket).dump() + " }).then(() => 'accepted', (e) => e.errors[0].code); return again;"),
            "\"session_exists\"");

  // A new page load finds the session again through the provider's cookie;
  // after signing out, it finds none.
  open_page();
  EXPECT_EQ(page("return window.Clerk.user && window.Clerk.user.id;"), "\"user_2demoNorveltaUser0001\"");
  // A callback in place of the script's navigation after sign-out keeps
  // the page where it is.
  EXPECT_EQ(page("await window.Clerk.signOut(() => {}); return window.Clerk.user ?? null;"), "null");
  open_page();
  EXPECT_EQ(page("return [window.Clerk.user ?? null, window.Clerk.client.sessions.length];"), "[null,0]");
}

TEST_F(SignInProviderTest, ANewAddressSignsUpWithTheCodeItWasSent) {
  const std::string email = "newcomer-" + std::to_string(g_get_real_time()) + "@example.com";
  std::string sent =
      page(std::string(kSignIn) + "const created = await signIn.create({ identifier: " + json(email).dump() +
           ", signUpIfMissing: true }); if (created.error) return 'create: ' + created.error.message;"
           "const code = await signIn.emailCode.sendCode(); return code.error ? code.error.message : 'sent';");
  ASSERT_EQ(sent, "\"sent\"");
  std::string code;
  for (const auto& mail : control("GET", "/__control/emails")) {
    if (mail.value("to", "") == email) code = mail.value("code", "");
  }
  ASSERT_EQ(code.size(), 6u);

  // The interface's e-mail screen: the code proves the address, the sign-in
  // turns into a sign-up, and the new user's session is made active.
  std::string result = page(
      std::string(kSignIn) + "const verified = await signIn.emailCode.verifyCode({ code: " + json(code).dump() +
      " });"
      "const codes = (verified.error && verified.error.errors || []).map((e) => e.code);"
      "const signUp = window.Clerk.client.signUp.__internal_future;"
      "const made = await signUp.create({ transfer: true }); if (made.error) return 'sign-up: ' + made.error.message;"
      "const finalized = await signUp.finalize(); if (finalized.error) return 'finalize: ' + finalized.error.message;"
      "return [codes, signUp.status, window.Clerk.user.primaryEmailAddress.emailAddress,"
      "  await window.Clerk.session.getToken()];");
  json answer = json::parse(result, nullptr, false);
  ASSERT_TRUE(answer.is_array()) << result;
  EXPECT_EQ(answer[0], json::array({"sign_up_if_missing_transfer"}));
  EXPECT_EQ(answer[1], "complete");
  EXPECT_EQ(answer[2], email);
  EXPECT_EQ(me(answer[3].get<std::string>()).status, 200);
}

}  // namespace
}  // namespace norvelta::desktop_auth
