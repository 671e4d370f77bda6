// Entry point (`muhafiz --check-config [path]`: only checks a config file,
// see bot/config_check.h): reads config.json, refuses to start without a token, builds
// and starts the bot, waits for Ctrl+C (SIGINT) or SIGTERM (systemd,
// container runtimes) and stops the bot in order (Bot::Stop: gateway first,
// then running handlers and queued writes within "stopTimeout", then the
// database).
//
// Exit status 1 after a fatal start-up line (written on standard error with
// the log prefix: the label directly followed by the error text), 0 after
// the orderly stop. Failure paths end the process at once, without closing
// anything; after the stop, coroutines still waiting are abandoned.
//
// For tests only: with MUHAFIZ_TEST_IDLE_FD=N in the environment the program
// writes its idle report (bot/idle_report.h) to descriptor N.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "bot/bot.h"
#include "bot/config.h"
#include "bot/config_check.h"
#include "bot/idle_report.h"
#include "bot/metrics.h"
#include "bot/metrics_server.h"
#include "util/log.h"

namespace {

// Set once the bot runs and a stop signal means "stop in order"; before
// that, SIGINT and SIGTERM end the process as they would without a handler.
std::binary_semaphore g_interrupted(0);
std::atomic<bool> g_armed{false};

// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask
// of the thread that creates them, and this runs before any exists) and
// received here only. Both mean the same.
void WatchInterrupt(sigset_t set) {
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_armed.load()) {
      g_interrupted.release();
      return;
    }
    // Not waiting yet: default behaviour, the process dies of the signal.
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
}

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // `muhafiz --check-config [path]` checks a config file and ends; without
  // arguments the bot runs.
  if (argc > 1) {
    std::string arg = argv[1];
    if (arg == "--check-config" && argc <= 3) {
      Exit(bot::runConfigCheck(argc == 3 ? argv[2] : "config.json", stdout));
    }
    std::fprintf(stderr, "Kullanım: muhafiz [--check-config [config.json]]\n");
    Exit(2);
  }

  // glibc raises its threshold for giving a block a mapping of its own to
  // the size of each such block freed (up to 32 MiB). After the first big
  // frame (a large guild's GUILD_CREATE, member chunks) the short-lived
  // buffers of the following ones would then come from the heap, and the
  // pages they touched would stay with the process once they are freed.
  // Fixed at the default 128 KiB, blocks that large keep their own mapping
  // and go back to the system when freed (measured: 20 bytes less RSS per
  // cached member). It costs one mmap per such block: none on the message
  // path.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WatchInterrupt, set).detach();

  util::Result<bot::Config> config = bot::loadConfig("config.json");
  if (!config.ok()) {
    util::LogLine("Config yüklenemedi:" + config.status().message());
    Exit(1);
  }
  if (bot::isUnset(config->Token, bot::kTokenPlaceholder)) {
    util::LogLine("Lütfen config.json dosyasında bot token'ınızı girin!");
    Exit(1);
  }
  bot::setExemptUserIDs(bot::readConfigIds(*config).exemptUsers);

  util::Result<std::unique_ptr<bot::Bot>> built = bot::Bot::NewBot(std::move(config.value()));
  if (!built.ok()) {
    util::LogLine("Bot oluşturulamadı:" + built.status().message());
    Exit(1);
  }
  std::unique_ptr<bot::Bot> b = std::move(built.value());
  // Building the bot read and compiled the bad-word list on a pool thread;
  // what that freed stays in that thread's malloc arena, and glibc gives an
  // arena's free pages back only from its top. Given back here, once.
  malloc_trim(0);

  // Monitoring, when configured: up before the gateway, so that /healthz
  // answers 503 until READY.
  std::unique_ptr<bot::MetricsServer> metrics;
  if (!b->config.MetricsAddress.empty()) {
    bot::Bot* raw = b.get();
    auto started = bot::MetricsServer::Start(
        b->config.MetricsAddress,
        {[raw] { return bot::renderMetrics(*raw); }, [raw] { return raw->session->gateway_counters().ready.load(); }});
    if (!started.ok()) {
      util::LogLine("Metrik sunucusu başlatılamadı:" + started.status().message());
      Exit(1);
    }
    metrics = std::move(started.value());
    util::LogLine("Metrikler http://" + metrics->address() + "/metrics adresinde");
  }

  // For tests only: the idle report on the descriptor the test names.
  std::unique_ptr<bot::IdleReport> idleReport;
  if (const char* fd = std::getenv("MUHAFIZ_TEST_IDLE_FD"); fd != nullptr) {
    util::Result<int> parsed = bot::IdleReport::ParseDescriptor(fd);
    if (!parsed.ok()) {
      util::LogLine("MUHAFIZ_TEST_IDLE_FD geçersiz: " + parsed.status().message());
      Exit(1);
    }
    bot::Bot* raw = b.get();
    idleReport = bot::IdleReport::Start(*parsed, [raw] {
      const bot::Bot::IdleState s = raw->idleState();
      return bot::IdleReport::State{s.passedOn, s.idle};
    });
  }

  util::PrintLine("✅ Bot başlatılıyor...");
  util::Status started = b->Start();
  if (!started.ok()) {
    util::LogLine("Bot başlatılamadı:" + started.message());
    Exit(1);
  }
  // Armed before the ready line: an interrupt sent as soon as the line is
  // seen must already find the orderly stop.
  g_armed.store(true);
  util::PrintLine("✅ Bot hazır! Çıkmak için CTRL+C'ye basın.");
  g_interrupted.acquire();

  idleReport.reset();
  util::IgnoreError(b->Stop(), "not reported: the process exits 0 after an interrupt");
  // A handler that outlived the stop's deadline and the timers of the
  // presence rotation and the pruning stay where they wait (the stop ended
  // the runtime's threads) and are abandoned with the process.
  Exit(0);
}
