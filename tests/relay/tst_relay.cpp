#include "DemoServices.h"
#include "TestHttpServer.h"
#include "platform/core/ByteStream.h"
#include "platform/core/HttpCall.h"
#include "relay/PageReducer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QStringEncoder>
#include <QTcpSocket>
#include <QTest>

using namespace std::chrono_literals;

namespace {

struct Answer {
    long status = 0;
    QString text;
};

Answer Get(const QString& url)
{
    HttpCall call;
    call.url = url;
    const HttpOutcome out = PerformHttp(call);
    return {out.status, DecodeGb18030(out.body)};
}

QString Expected(const DemoSite& site, const QString& query)
{
    QString reply;
    for (const Film& film : site.films())
        if (film.title.contains(query, Qt::CaseInsensitive))
            reply += QString(film.title).replace(u'|', u'｜') +
                     QStringLiteral("|/film/%1.html|").arg(film.id);
    return reply;
}

/** A site of the test's own, read with the demo layout, behind its own relay. */
struct FixtureRelay {
    TestHttpServer site;
    std::unique_ptr<Relay> relay;
    HttpService service{
        [this](const ServiceRequest& q, ServiceResponse& r) { relay->Handle(q, r); }};
    explicit FixtureRelay(RelayConfig config = {}, const std::string& charset = "UTF-8")
    {
        config.sites.push_back(DemoProfile(site.port(), charset));
        relay = std::make_unique<Relay>(config, [](const std::string&) {});
        service.start({});
    }
    QString find(const QString& rest) const
    {
        return QStringLiteral("http://127.0.0.1:%1/moviejk/Find.php?url=").arg(service.port()) +
               rest;
    }
    QString siteUrl() const { return site.url(); }
};

} // namespace

class TestRelay : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void demoSearch_data();
    void demoSearch();
    void demoFilmPages();
    void fixtures_data();
    void fixtures();
    void forbidden_data();
    void forbidden();
    void redirectRefused();
    void pageOverCap();
    void siteNeverAnswers();
    void cacheServesRepeats();
    void cacheExpires();
    void cacheBoundInBytes();
    void service();
    void slowClientsDoNotLockOut();
    void shippedConfigParses();
    void badConfig_data();
    void badConfig();
};

void TestRelay::demoSearch_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("电影") << QStringLiteral("电影") << "%E7%94%B5%E5%BD%B1";
    QTest::newRow("Matrix") << "Matrix"
                            << "Matrix";
    QTest::newRow("ampersand") << " & "
                               << "%20&%20";
    QTest::newRow("GBK-only 喆") << QStringLiteral("喆") << "%E5%96%86";
    QTest::newRow("nothing found") << "no such film"
                                   << "no%20such%20film";
}

void TestRelay::demoSearch()
{
    QFETCH(QString, query);
    QFETCH(QString, encoded);
    DemoServices services;
    const Answer a = Get(services.relayUrl() + QStringLiteral("/moviejk/Find.php?url=") +
                         services.siteUrl() + QStringLiteral("/s.php?q=") + encoded);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.text, Expected(services.site(), query));
}

void TestRelay::demoFilmPages()
{
    DemoServices services;
    for (const Film& film : services.site().films()) {
        if (film.torrents != 0 && film.torrents != 40) continue;
        const Answer a = Get(services.relayUrl() + QStringLiteral("/moviejk/Down.php?url=") +
                             services.siteUrl() + QStringLiteral("/film/%1.html").arg(film.id));
        QCOMPARE(a.status, 200);
        const QStringList items = a.text.split(u'|');
        QCOMPARE(items.size(), 2 * film.torrents + 1); // the last "|" leaves an empty tail
        for (int i = 1; i < items.size() - 1; i += 2) {
            QVERIFY(items[i].contains(QStringLiteral("&id=")) &&
                    items[i].contains(QStringLiteral("&uhash=")));
            QVERIFY(items[i - 1].endsWith(QStringLiteral(".torrent")));
        }
    }
}

void TestRelay::fixtures_data()
{
    QTest::addColumn<QString>("charset");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QString>("reply");
    const QByteArray head = "<html><head><meta charset='utf-8'></head><body><ul class='results'>";
    const QByteArray tail = "</ul></body></html>";
    QTest::newRow("plain rows") << "UTF-8"
                                << head +
                                       "<li><a class='title' href='/f/1'>One</a></li><li><a "
                                       "class='title' href='/f/2'>Two</a></li>" +
                                       tail
                                << "One|/f/1|Two|/f/2|";
    QTest::newRow("row without a path")
        << "UTF-8"
        << head +
               "<li><a class='title'>Lost</a></li><li><a class='title' href='/f/2'>Two</a></li>" +
               tail
        << "Two|/f/2|";
    QTest::newRow("row without a title")
        << "UTF-8" << head + "<li><a class='title' href='/f/1'></a></li>" + tail << "";
    QTest::newRow("bar and newlines in a title")
        << "UTF-8"
        << head + "<li><a class='title' href='/f/1'>\n  Left|Right\r\n  (2019)\n</a></li>" + tail
        << QStringLiteral("Left｜Right  (2019)|/f/1|");
    QTest::newRow("entities")
        << "UTF-8"
        << head + "<li><a class='title' href='/f/1?a=1&amp;b=2'>Tom &amp; Jerry</a></li>" + tail
        << "Tom & Jerry|/f/1?a=1&b=2|";
    QTest::newRow("relative and absolute paths")
        << "UTF-8"
        << head +
               "<li><a class='title' href='f/1'>A</a></li><li><a class='title' "
               "href='SITE/f/2'>B</a></li>"
               "<li><a class='title' href='http://elsewhere.test/f/3'>C</a></li><li><a "
               "class='title' href='//elsewhere.test/f/4'>D</a></li>" +
               tail
        << "A|/f/1|B|/f/2|";
    QStringEncoder gbk("GBK");
    const QByteArray gbkPage =
        gbk.encode(QStringLiteral("<html><body><ul class='results'><li><a class='title' "
                                  "href='/f/9'>朱镕基访谈录</a></li></ul></body></html>"));
    QTest::newRow("GBK-only characters")
        << "GBK" << gbkPage << QStringLiteral("朱镕基访谈录|/f/9|");
    QTest::newRow("empty result page")
        << "UTF-8" << QByteArray("<html><body><p>没有找到</p></body></html>") << "";
    QTest::newRow("not HTML at all") << "UTF-8" << QByteArray("\x00\x01\x02 binary", 10) << "";
}

void TestRelay::fixtures()
{
    QFETCH(QString, charset);
    QFETCH(QByteArray, page);
    QFETCH(QString, reply);
    FixtureRelay fixture({}, charset.toStdString());
    page.replace("SITE", fixture.siteUrl().toUtf8());
    fixture.site.reply(200, page, "text/html");
    const Answer a = Get(fixture.find(fixture.siteUrl() + QStringLiteral("/s.php?q=x")));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.text, reply);
}

void TestRelay::forbidden_data()
{
    QTest::addColumn<QString>("target"); // PORT: the fixture site's port
    // Each way of writing a host is read by ParseOrigin's own table test; here, that a target
    // the relay does not take is never fetched.
    QTest::newRow("another host") << "http://example.test:PORT/s.php?q=x";
    QTest::newRow("user info") << "http://127.0.0.1:PORT@example.test/s.php";
    QTest::newRow("localhost for 127.0.0.1") << "http://localhost:PORT/s.php";
    QTest::newRow("other port") << "http://127.0.0.1:1/s.php";
}

void TestRelay::forbidden()
{
    QFETCH(QString, target);
    FixtureRelay fixture;
    fixture.site.reply(200, "<html></html>", "text/html");
    const Answer a = Get(
        fixture.find(target.replace(QStringLiteral("PORT"), QString::number(fixture.site.port()))));
    QCOMPARE(a.status, 403);
    QVERIFY(!a.text.contains(u'|'));
    QCOMPARE(fixture.site.requests().size(), 0);
}

void TestRelay::redirectRefused()
{
    TestHttpServer elsewhere;
    FixtureRelay fixture;
    const std::string location = elsewhere.url().toStdString() + "/secret";
    fixture.site.serve([location](const ServiceRequest&, ServiceResponse& res) {
        res.status = 302;
        res.headers["Location"] = location;
    });
    const Answer a = Get(fixture.find(fixture.siteUrl() + QStringLiteral("/s.php?q=x")));
    QCOMPARE(a.status, 403);
    QCOMPARE(elsewhere.requests().size(), 0);
}

void TestRelay::pageOverCap()
{
    RelayConfig config;
    config.maxPageBytes = 1000;
    FixtureRelay fixture(config);
    fixture.site.reply(200, "<ul class='results'>" + QByteArray(5000, ' ') + "</ul>", "text/html");
    const Answer a = Get(fixture.find(fixture.siteUrl() + QStringLiteral("/s.php?q=x")));
    QCOMPARE(a.status, 502);
    QVERIFY(!a.text.contains(u'|'));
}

void TestRelay::siteNeverAnswers()
{
    SilentServer quiet;
    RelayConfig config;
    config.connectTimeout = 1s;
    config.totalTimeout = 1s;
    const int port = QUrl(quiet.url()).port();
    config.sites.push_back(DemoProfile(port));
    Relay relay(config, [](const std::string&) {});
    HttpService service(
        [&relay](const ServiceRequest& q, ServiceResponse& r) { relay.Handle(q, r); });
    service.start({});
    QElapsedTimer clock;
    clock.start();
    const Answer a = Get(QStringLiteral("http://127.0.0.1:%1/moviejk/Find.php?url=%2/s.php?q=x")
                             .arg(service.port())
                             .arg(quiet.url()));
    QCOMPARE(a.status, 504);
    QVERIFY(clock.elapsed() < 5000); // well before the program's own time-out
}

void TestRelay::cacheServesRepeats()
{
    FixtureRelay fixture;
    fixture.site.reply(200, "<ul class='results'><li><a class='title' href='/f'>T</a></li></ul>",
                       "text/html");
    const QString url = fixture.find(fixture.siteUrl() + QStringLiteral("/s.php?q=x"));
    QCOMPARE(Get(url).text, QStringLiteral("T|/f|"));
    QCOMPARE(Get(url).text, QStringLiteral("T|/f|"));
    QCOMPARE(fixture.site.requests().size(), 1);
    Get(fixture.find(fixture.siteUrl() + QStringLiteral("/s.php?q=y")));
    QCOMPARE(fixture.site.requests().size(), 2);

    RelayConfig off;
    off.cacheTime = 0s;
    FixtureRelay uncached(off);
    uncached.site.reply(200, "<ul></ul>", "text/html");
    const QString again = uncached.find(uncached.siteUrl() + QStringLiteral("/s.php?q=x"));
    Get(again);
    Get(again);
    QCOMPARE(uncached.site.requests().size(), 2);
}

void TestRelay::cacheExpires()
{
    auto now = std::chrono::steady_clock::time_point{};
    ReplyCache cache(60s, 2, 1 << 20, [&now] { return now; });
    cache.put("a", "1");
    cache.put("b", "2");
    QCOMPARE(cache.get("a").value_or("none"), std::string("1"));
    cache.put("c", "3"); // full: "b" was used least recently
    QVERIFY(!cache.get("b"));
    now += 61s;
    cache.purgeExpired(); // let go without anyone asking for them
    QCOMPARE(cache.size(), size_t(0));
    QCOMPARE(cache.bytes(), size_t(0));
}

void TestRelay::cacheBoundInBytes()
{
    ReplyCache cache(60s, 1000, 1 << 20);
    const std::string reply(100 * 1024, 'x');
    for (int i = 0; i < 120; ++i) {
        cache.put("key " + std::to_string(i), reply);
        QVERIFY(cache.bytes() <= size_t(1 << 20));
    }
    QVERIFY(cache.size() >= 9);    // as many as fit...
    QVERIFY(cache.get("key 119")); // ...the newest among them
    QVERIFY(!cache.get("key 0"));
    cache.put("huge", std::string(2 << 20, 'y')); // larger than the whole cache: not kept
    QVERIFY(!cache.get("huge"));
    QVERIFY(cache.get("key 119"));
}

void TestRelay::service()
{
    DemoServices services;
    QCOMPARE(Get(services.relayUrl() + QStringLiteral("/healthz")).status, 200);
    QCOMPARE(Get(services.relayUrl() + QStringLiteral("/other")).status, 404);
    QCOMPARE(Get(services.relayUrl() + QStringLiteral("/moviejk/Find.php?q=1")).status, 400);
}

void TestRelay::slowClientsDoNotLockOut()
{
    RelayConfig config;
    config.maxConnectionsPerClient = 8;
    config.requestDeadline = 1s;
    DemoServices services(config);
    const int port = QUrl(services.relayUrl()).port();
    // Connections from another loopback address that each send a byte now and then.
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    for (int i = 0; i < 40; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->bind(QHostAddress(QStringLiteral("127.0.0.2")));
        s->connectToHost(QHostAddress::LocalHost, port);
        crowd.push_back(std::move(s));
    }
    QElapsedTimer clock;
    clock.start();
    int open = 0;
    while (clock.elapsed() < 2500) {
        QTest::qWait(200);
        open = 0;
        for (auto& s : crowd) {
            if (s->state() == QAbstractSocket::ConnectedState) {
                s->write("G");
                ++open;
            }
        }
        QVERIFY(open <= 8); // the rest were turned away at once
        QCOMPARE(Get(services.relayUrl() + QStringLiteral("/healthz")).status, 200);
    }
    QCOMPARE(open, 0); // none got past the deadline for its request
}

void TestRelay::shippedConfigParses()
{
    QFile file(QStringLiteral(":/relay/relay.conf"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    RelayConfig config;
    std::string error;
    QVERIFY2(ParseRelayConfig(file.readAll().toStdString(), config, error), error.c_str());
    QCOMPARE(config.listenPort, 18080);
    QCOMPARE(config.sites.size(), size_t(1));
    QCOMPARE(config.sites[0].base, std::string("http://127.0.0.1:18081"));
    QCOMPARE(config.sites[0].port, 18081);
}

void TestRelay::badConfig_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("line"); // where the message points
    const QString profile = QStringLiteral("search_rows = //a\nfilm_rows = //b\n");
    const QString gateway =
        QStringLiteral("[gateway]\nbase = http://127.0.0.1:1\nsecret_file = s\n");
    QTest::newRow("no site") << "[relay]\nlisten = 127.0.0.1:1\n" << 2;
    QTest::newRow("base with a path") << "[site a]\nbase = http://h/x\n" + profile << 2;
    QTest::newRow("unknown key") << "[relay]\ncolour = blue\n" << 2;
    QTest::newRow("not a number") << "[relay]\ncache_seconds = soon\n" << 2;
    QTest::newRow("missing rows") << "[site a]\nbase = http://h\n" << 1;
    QTest::newRow("a definition without the gateway") << "[site a]\ndefinition = a.yml\n" << 2;
    QTest::newRow("a gateway without definitions")
        << gateway + "[site a]\nbase = http://h\n" + profile << 1;
    QTest::newRow("a gateway without its secret")
        << "[gateway]\nbase = http://127.0.0.1:1\n[site a]\ndefinition = a.yml\n"
        << 1;
    QTest::newRow("a gateway base with a path") << "[gateway]\nbase = http://127.0.0.1:1/relay\n"
                                                << 2;
    QTest::newRow("a torrent cap out of bounds")
        << gateway + "max_torrent_bytes = 10\n[site a]\ndefinition = a.yml\n"
        << 4;
    QTest::newRow("an XPath profile on a definition site")
        << gateway + "[site a]\ndefinition = a.yml\nsearch_rows = //a\n"
        << 4;
    QTest::newRow("a cookie on an XPath site")
        << "[site a]\nbase = http://h\n" + profile + "cookie = a=1\n"
        << 1;
}

void TestRelay::badConfig()
{
    QFETCH(QString, text);
    QFETCH(int, line);
    RelayConfig config;
    std::string error;
    QVERIFY(!ParseRelayConfig(text.toStdString(), config, error));
    QVERIFY2(QString::fromStdString(error).startsWith(QString::number(line) + u':'), error.c_str());
}

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
