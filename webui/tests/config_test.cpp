// The generated configuration holds the application's published values.
#include <quorin-config/config.hpp>
#include <quorin-config/page_dist.hpp>

#include <gtest/gtest.h>

namespace cfg = quorin::config;

TEST(ConfigTest, ApplicationIdentity) {
  EXPECT_EQ(cfg::product_name, "Quorin");
  EXPECT_EQ(cfg::version, "0.1.22");
  EXPECT_EQ(cfg::version_major, 0);
  EXPECT_EQ(cfg::version_minor, 1);
  EXPECT_EQ(cfg::version_patch, 22);
  // A reverse-domain name: at least two dot-separated labels, no blanks.
  EXPECT_NE(cfg::identifier.find('.'), std::string_view::npos);
  EXPECT_EQ(cfg::identifier.find(' '), std::string_view::npos);
  EXPECT_NE(cfg::identifier.front(), '.');
  EXPECT_NE(cfg::identifier.back(), '.');
}

TEST(ConfigTest, MainWindow) {
  const auto& w = cfg::main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quorin");
  EXPECT_EQ(w.content, "index.html");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_FALSE(w.maximized);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.file_drop);
}

TEST(ConfigTest, WhereThePageComesFrom) {
  EXPECT_EQ(cfg::dev_server_host, "127.0.0.1");
  EXPECT_EQ(cfg::dev_server_port, 1430);
  EXPECT_EQ(cfg::dev_server_path, "/");
  // The embedding takes the page project's build output in this build tree.
  std::string_view dist = cfg::page_dist_dir;
  ASSERT_GE(dist.size(), std::string_view("/webui/dist").size());
  EXPECT_EQ(dist.substr(dist.size() - 11), "/webui/dist");
  EXPECT_EQ(dist.front(), '/');
}
