#include "platform/core/HttpCall.h"
#include "relay/SiteFetch.h"
#include "relay/SiteHealth.h"
#include "relay/UrlOrigin.h"
#include "relay/gateway/SiteQueue.h"

#include <QTest>

#include <atomic>
#include <future>

using namespace std::chrono_literals;

/** The relay's parts on their own: the origin guard, the breaker on a clock of the test's own,
 *  what each HTTP outcome makes of an answer, and a site's request queue. */
class TestRelayParts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void origin_data();
    void origin();
    void breaker();
    void outcome_data();
    void outcome();
    void siteQueuePacesAndLetsLeave();
    void siteQueueWithoutDelayRunsAtOnce();
    void siteQueueLetsUrgentJobsPass();
};

void TestRelayParts::origin_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("origin"); // scheme://host:port path, or empty when refused
    QTest::newRow("plain") << "http://127.0.0.1:8/s.php?q=x"
                           << "http://127.0.0.1:8 /s.php?q=x";
    QTest::newRow("default ports") << "https://Example.TEST"
                                   << "https://example.test:443 /";
    QTest::newRow("scheme in capitals") << "HTTP://h/x"
                                        << "http://h:80 /x";
    QTest::newRow("query right after the host") << "http://h?x"
                                                << "";
    QTest::newRow("user info") << "http://127.0.0.1:8@example.test/s.php"
                               << "";
    QTest::newRow("user info before the host") << "http://user@127.0.0.1:8/s.php"
                                               << "";
    QTest::newRow("IPv6 literal") << "http://[::1]:8/s.php"
                                  << "";
    QTest::newRow("percent in the host") << "http://127.0.0.%31:8/s.php"
                                         << "";
    QTest::newRow("backslash") << "http://127.0.0.1:8\\@example.test/"
                               << "";
    QTest::newRow("port past 65535") << "http://h:65536/"
                                     << "";
    QTest::newRow("port zero") << "http://h:0/"
                               << "";
    QTest::newRow("port not digits") << "http://h:8a/"
                                     << "";
    QTest::newRow("empty port") << "http://h:/"
                                << "";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "";
    QTest::newRow("no scheme") << "//h/x"
                               << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestRelayParts::origin()
{
    QFETCH(QString, url);
    QFETCH(QString, origin);
    const UrlOrigin o = ParseOrigin(url.toStdString());
    const QString got =
        o.ok ? QStringLiteral("%1://%2:%3 %4")
                   .arg(QString::fromStdString(o.scheme), QString::fromStdString(o.host))
                   .arg(o.port)
                   .arg(QString::fromStdString(o.pathAndQuery))
             : QString();
    QCOMPARE(got, origin);
}

void TestRelayParts::breaker()
{
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> changes;
    SiteHealth health(
        {"a"}, {2, 30s}, [&](const std::string& line) { changes.push_back(line); },
        [&now] { return now; });
    health.RecordFetch(0, false, "refused");
    QVERIFY(health.Allow(0)); // one failure: degraded, still asked
    health.RecordFetch(0, false, "refused");
    QVERIFY(!health.Allow(0));
    QVERIFY(!health.TrialDue(0)); // the wait has not run out
    now += 29s;
    QVERIFY(!health.TrialDue(0));
    now += 1s;
    QVERIFY(health.TrialDue(0)); // once: the relay's own trial
    QVERIFY(!health.TrialDue(0));
    QVERIFY(!health.Allow(0)); // clients still are not let through
    health.RecordCanary(0, false, 502, 5, 0, "still refused");
    QVERIFY(!health.Allow(0));
    now += 30s;
    QVERIFY(health.TrialDue(0));
    health.RecordCanary(0, true, 200, 5, 3, {});
    QVERIFY(health.Allow(0));
    bool allOk = false;
    QVERIFY(health.Json(allOk).find("\"state\":\"ok\"") != std::string::npos);
    QVERIFY(allOk);
    QCOMPARE(changes.size(), size_t(3)); // ok -> degraded -> down -> ok
}

void TestRelayParts::outcome_data()
{
    QTest::addColumn<bool>("completed");
    QTest::addColumn<int>("failure"); // HttpFailure
    QTest::addColumn<int>("status");  // the site's
    QTest::addColumn<bool>("searchForm");
    QTest::addColumn<bool>("siteLimits");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("siteDown");
    const int none = int(HttpFailure::None);
    QTest::newRow("a page") << true << none << 200 << true << true << 0 << false;
    QTest::newRow("the site's 404") << true << none << 404 << true << true << 404 << false;
    QTest::newRow("the site's 429") << true << none << 429 << true << true << 429 << false;
    QTest::newRow("a redirect") << true << none << 302 << true << true << 403 << false;
    QTest::newRow("5xx on the search form") << true << none << 503 << true << true << 502 << true;
    QTest::newRow("5xx on a film page") << true << none << 500 << false << true << 502 << false;
    QTest::newRow("unreachable") << false << int(HttpFailure::Unreachable) << 0 << false << true
                                 << 502 << true;
    QTest::newRow("the site's time-out")
        << false << int(HttpFailure::TimedOut) << 0 << true << true << 504 << true;
    QTest::newRow("the answer's own deadline")
        << false << int(HttpFailure::TimedOut) << 0 << true << false << 504 << false;
    QTest::newRow("over the page cap")
        << false << int(HttpFailure::TooLarge) << 200 << true << true << 502 << false;
    QTest::newRow("no room for a large page")
        << false << int(HttpFailure::Refused) << 200 << true << true << 503 << false;
    QTest::newRow("the client left")
        << false << int(HttpFailure::Abandoned) << 0 << true << true << 503 << false;
}

void TestRelayParts::outcome()
{
    QFETCH(bool, completed);
    QFETCH(int, failure);
    QFETCH(int, status);
    QFETCH(bool, searchForm);
    QFETCH(bool, siteLimits);
    QFETCH(int, answer);
    QFETCH(bool, siteDown);
    HttpOutcome outcome;
    outcome.completed = completed;
    outcome.failure = HttpFailure(failure);
    outcome.status = status;
    const RelayFailure got = ClassifyOutcome(outcome, searchForm, siteLimits, false);
    QCOMPARE(got.status, answer);
    QCOMPARE(got.siteDown, siteDown);
    QVERIFY(got.reason.find('|') == std::string::npos);
    QCOMPARE(ClassifyOutcome(outcome, searchForm, siteLimits, true).status,
             completed ? answer : 503); // stopping: whatever broke off, the relay says so
}

void TestRelayParts::siteQueuePacesAndLetsLeave()
{
    using Clock = SiteQueue::Clock;
    SiteQueue queue(200ms, 8);
    std::vector<Clock::time_point> started; // by one worker at a time
    std::atomic_int count{0};
    const std::function<void()> job = [&] {
        started.push_back(Clock::now());
        ++count;
    };
    const auto far = Clock::now() + 10s;
    std::atomic_bool leave{false};
    auto first = std::async(std::launch::async, [&] { return queue.Run(job, far, {}); });
    auto second = std::async(std::launch::async, [&] { return queue.Run(job, far, {}); });
    QTRY_COMPARE(count.load(), 1); // the other waits for its turn
    // One who leaves before the turn gives it to the next; one who cannot have it in time is
    // told at once.
    auto leaving = std::async(std::launch::async,
                              [&] { return queue.Run(job, far, [&] { return leave.load(); }); });
    leave = true;
    QCOMPARE(leaving.get(), SiteQueue::Outcome::GaveUp);
    QCOMPARE(queue.Run(job, Clock::now() + 50ms, {}), SiteQueue::Outcome::NoTurn);
    QCOMPARE(first.get(), SiteQueue::Outcome::Done);
    QCOMPARE(second.get(), SiteQueue::Outcome::Done);
    QCOMPARE(queue.Run(job, far, {}), SiteQueue::Outcome::Done);
    QCOMPARE(started.size(), size_t(3));
    for (size_t i = 1; i < started.size(); ++i) {
        const auto apart = started[i] - started[i - 1];
        QVERIFY(apart >= 195ms && apart < 400ms); // the turn of the one who left was not lost
    }
}

void TestRelayParts::siteQueueWithoutDelayRunsAtOnce()
{
    // Two jobs that each wait for the other to start finish only if they run side by side.
    SiteQueue queue(0ms, 8);
    std::atomic_int running{0}, sawTheOther{0};
    const std::function<void()> job = [&] {
        ++running;
        const auto until = SiteQueue::Clock::now() + 5s;
        while (running < 2 && SiteQueue::Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        if (running == 2) ++sawTheOther;
    };
    const auto far = SiteQueue::Clock::now() + 10s;
    auto other = std::async(std::launch::async, [&] { return queue.Run(job, far, {}); });
    QCOMPARE(queue.Run(job, far, {}), SiteQueue::Outcome::Done);
    QCOMPARE(other.get(), SiteQueue::Outcome::Done);
    QCOMPARE(sawTheOther.load(), 2);
}

void TestRelayParts::siteQueueLetsUrgentJobsPass()
{
    // Two workers, both held by slow jobs, a third waiting: an urgent job runs at once, on a
    // worker of its own, before the one waiting, which still waits for a usual worker.
    SiteQueue queue(0ms, 2);
    std::atomic_bool release{false};
    std::atomic_int slowRunning{0}, waitingRan{0};
    const std::function<void()> slow = [&] {
        ++slowRunning;
        const auto until = SiteQueue::Clock::now() + 5s;
        while (!release && SiteQueue::Clock::now() < until)
            std::this_thread::sleep_for(1ms);
    };
    const std::function<void()> waiting = [&] { ++waitingRan; };
    const std::function<void()> urgent = [] {};
    const auto far = SiteQueue::Clock::now() + 10s;
    auto a = std::async(std::launch::async, [&] { return queue.Run(slow, far, {}); });
    auto b = std::async(std::launch::async, [&] { return queue.Run(slow, far, {}); });
    QTRY_COMPARE(slowRunning.load(), 2);
    auto c = std::async(std::launch::async, [&] { return queue.Run(waiting, far, {}); });
    QTRY_COMPARE(queue.Pending(), 3);
    QCOMPARE(queue.Run(urgent, far, {}, true), SiteQueue::Outcome::Done);
    QCOMPARE(waitingRan.load(), 0);
    QVERIFY(a.wait_for(0ms) == std::future_status::timeout); // the slow ones still run
    QVERIFY(b.wait_for(0ms) == std::future_status::timeout);
    release = true;
    QCOMPARE(c.get(), SiteQueue::Outcome::Done);
    QCOMPARE(waitingRan.load(), 1);
    QCOMPARE(a.get(), SiteQueue::Outcome::Done);
    QCOMPARE(b.get(), SiteQueue::Outcome::Done);
    QCOMPARE(queue.Pending(), 0);
}

QTEST_GUILESS_MAIN(TestRelayParts)
#include "tst_relayparts.moc"
