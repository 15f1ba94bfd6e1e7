#include "crc16modbus.h"
#include "crc8lte.h"
#include "emitter.h"
#include "filenames.h"
#include "firmwareimage.h"
#include "imagefile.h"
#include "tracespool.h"
#include "updatehistory.h"
#include "historyreport.h"
#include "postgresurl.h"
#include "safetext.h"

#include "csvreader.h"
#include "postgresserver.h"

#include <QBuffer>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QElapsedTimer>
#include <QtTest>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Bit-at-a-time CRC-16/MODBUS, written independently of the table-driven
// helper, to check it against.
quint16 bitwiseCrc(const QByteArray &data)
{
    quint16 crc = 0xFFFF;
    for (const char byte : data) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<quint16>((crc >> 1) ^ 0xA001) : static_cast<quint16>(crc >> 1);
    }
    return crc;
}

} // namespace

class CommonTest : public QObject
{
    Q_OBJECT
private slots:
    void crcCheckValue();
    void crcModbusFrame();
    void crcMatchesBitwiseDefinition();
    void crcBlockByBlockEqualsWhole();
    void crc8_data();
    void crc8();
    void emitterSignalOrder();
    void emitterReachesOtherThreadQueued();
    void imageFiles_data();
    void imageFiles();
    void fileNamesKeepTheirBytes_data();
    void fileNamesKeepTheirBytes();
    void traceSpoolBound();
    void historyComesBack_data();
    void historyComesBack();
    void deviceTextIsData_data();
    void deviceTextIsData();
    void sinceTakesDateAndTime_data();
    void sinceTakesDateAndTime();
    void serverUrlKeepsItsSecrets_data();
    void serverUrlKeepsItsSecrets();
    void historyFileOddities_data();
    void historyFileOddities();

private:
    QTemporaryDir m_cache;
};

void CommonTest::crcCheckValue()
{
    QCOMPARE(Crc16Modbus::compute(QByteArray("123456789")), quint16(0x4B37));
    QCOMPARE(Crc16Modbus::compute(QByteArray()), quint16(0xFFFF));
}

void CommonTest::crcModbusFrame()
{
    QByteArray frame = QByteArray::fromHex("50150B0600000003000201020304");
    Crc16Modbus::append(frame);
    QCOMPARE(frame.toHex().toUpper(), QByteArray("50150B0600000003000201020304D958"));
}

void CommonTest::crcMatchesBitwiseDefinition()
{
    // Every single byte exercises every table entry once.
    for (int value = 0; value < 256; ++value) {
        const QByteArray one(1, static_cast<char>(value));
        QCOMPARE(Crc16Modbus::compute(one), bitwiseCrc(one));
        // Table entry = remainder of the byte alone, starting from zero.
        quint16 remainder = static_cast<quint16>(value);
        for (int bit = 0; bit < 8; ++bit)
            remainder = (remainder & 1) ? static_cast<quint16>((remainder >> 1) ^ 0xA001)
                                        : static_cast<quint16>(remainder >> 1);
        QCOMPARE(Crc16Modbus::lowByteTable()[value], quint8(remainder & 0xFF));
        QCOMPARE(Crc16Modbus::highByteTable()[value], quint8(remainder >> 8));
    }
    QRandomGenerator random(7);
    for (int round = 0; round < 50; ++round) {
        QByteArray data(static_cast<int>(random.bounded(1, 600)), Qt::Uninitialized);
        for (char &c : data)
            c = static_cast<char>(random.bounded(256));
        QCOMPARE(Crc16Modbus::compute(data), bitwiseCrc(data));
    }
}

void CommonTest::crcBlockByBlockEqualsWhole()
{
    QByteArray image;
    for (int i = 0; i < 5000; ++i)
        image.append(static_cast<char>(i * 31 + 7));
    quint16 crc = Crc16Modbus::initialValue;
    for (int offset = 0; offset < image.size(); offset += 1024)
        crc = Crc16Modbus::update(crc, image.constData() + offset, qMin(1024, image.size() - offset));
    QCOMPARE(crc, Crc16Modbus::compute(image));
}

void CommonTest::crc8_data()
{
    QByteArray counting(1, char(1));
    for (int i = 0; i < 48; ++i)
        counting.append(char(i));
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("crc");
    QTest::newRow("check value") << QByteArray("123456789") << 0xEA;
    QTest::newRow("counter 0, 48 zero bytes") << QByteArray(49, '\0') << 0x00;
    QTest::newRow("counter 1, bytes 0 to 47") << counting << 0x1C;
    QTest::newRow("empty") << QByteArray() << 0x00;
}

void CommonTest::crc8()
{
    QFETCH(QByteArray, data);
    QFETCH(int, crc);
    QCOMPARE(int(Crc8Lte::compute(data.constData(), data.size())), crc);
}

void CommonTest::emitterSignalOrder()
{
    // Receivers connect by signature; the declared order fixes the indexes.
    const QMetaObject &meta = Emitter::staticMetaObject;
    QStringList signatures;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        signatures << QString::fromLatin1(meta.method(i).methodSignature());
    QCOMPARE(signatures, QStringList({ "load_finish()", "load_start(int,int)", "load_progress(int)",
                                       "stop_for_spinner()", "start_for_spinner()",
                                       "numbers_changes(int,int)", "signal_deviceDetouched()",
                                       "errorSignal(QString)" }));
}

void CommonTest::emitterReachesOtherThreadQueued()
{
    // A worker thread emits; the receiver on this thread gets the values
    // only through its event loop, in order.
    Emitter emitter;
    QList<int> received;
    QString error;
    connect(&emitter, &Emitter::load_progress, this, [&](int value) { received << value; });
    connect(&emitter, &Emitter::errorSignal, this, [&](const QString &text) { error = text; });
    QThread *worker = QThread::create([&emitter] {
        for (int i = 1; i <= 5; ++i)
            emit emitter.load_progress(i);
        emit emitter.errorSignal(QStringLiteral("Download error!"));
    });
    worker->start();
    QVERIFY(worker->wait(5000));
    QVERIFY(received.isEmpty());
    QTRY_COMPARE(received, QList<int>({ 1, 2, 3, 4, 5 }));
    QCOMPARE(error, QStringLiteral("Download error!"));
    delete worker;
}

// What may be an image, decided before a byte is read and without blocking.
void CommonTest::imageFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");           // empty: an image
    QTest::newRow("regular file") << "file" << "";
    QTest::newRow("empty file") << "empty" << "is empty";
    QTest::newRow("missing") << "missing" << "No such file or directory";
    QTest::newRow("folder") << "folder" << "Is a directory";
    QTest::newRow("pipe with no writer") << "fifo" << "it is not a regular file";
    QTest::newRow("over 256 MiB (sparse)") << "huge" << "larger than 256 MiB";
}

void CommonTest::imageFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("PR_TEST.INC"));
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind != QLatin1String("missing")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (kind == QLatin1String("file"))
            QCOMPARE(file.write("image"), qint64(5));
        if (kind == QLatin1String("huge"))
            QVERIFY(file.resize(qint64(3) << 30));
    }
    QElapsedTimer timer;
    timer.start();
    // The image as an update reads it, once: its verdict, and its bytes.
    const FirmwareImage image = FirmwareImage::read(path);
    const QString found = image.problem();
    QVERIFY(timer.elapsed() < 1000);
    QCOMPARE(image.bytes(), problem.isEmpty() ? QByteArray("image") : QByteArray());
    if (problem.isEmpty()) {
        QCOMPARE(found, QString());
        long size = -1;
        std::FILE *file = openImageFile(path, &size);
        QVERIFY(file);
        char bytes[8] = {};
        QCOMPARE(std::fread(bytes, 1, sizeof bytes, file), size_t(5));
        std::fclose(file);
        QCOMPARE(QByteArray(bytes), QByteArray("image"));
    } else {
        QVERIFY2(found.contains(path) && found.contains(problem), qPrintable(found));
    }
}

void CommonTest::fileNamesKeepTheirBytes_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("ASCII") << QByteArray("PR_2_1.INC");
    QTest::newRow("UTF-8") << QByteArray("PR_\xc3\xa9t\xc3\xa9.INC");
    QTest::newRow("Latin-1") << QByteArray("PR_\xe9t\xe9.INC");
    QTest::newRow("a UTF-8 sequence cut short") << QByteArray("PR_\xe2\x82.INC");
    QTest::newRow("cut short at the end") << QByteArray("PR_2_1.INC\xe2\x82");
    QTest::newRow("overlong and surrogate forms") << QByteArray("\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80");
    QTest::newRow("an escape's own UTF-8 text") << QByteArray("\xed\xb3\xbf\xff");
}

// Whatever the bytes of a name, text made of them turns back into them,
// and a file by that name is the file (opened, not "No such file").
void CommonTest::fileNamesKeepTheirBytes()
{
    QFETCH(QByteArray, name);
    const QString text = FileNames::decode(name);
    QCOMPARE(FileNames::encode(text), name);
    // Valid UTF-8 reads as ever.
    if (QString::fromUtf8(name).toUtf8() == name)
        QCOMPARE(text, QString::fromUtf8(name));
    QTemporaryDir dir;
    const QByteArray path = FileNames::encode(dir.path()) + '/' + name;
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
    QVERIFY(fd >= 0 && ::write(fd, "x", 1) == 1 && ::close(fd) == 0);
    long size = 0;
    std::FILE *image = openImageFile(dir.path() + QLatin1Char('/') + text, &size);
    QVERIFY(image);
    std::fclose(image);
    QCOMPARE(size, 1L);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5 decodes its own names so too once told to (its dialogs, QFile).
    FileNames::install();
    QCOMPARE(QFile::decodeName(name), text);
    QFile file(dir.path() + QLatin1Char('/') + text);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QCOMPARE(file.readAll(), QByteArray("x"));
#endif
}

// Past its bound the spool gives its oldest lines way, says how many, and
// keeps the newest in order; Clear starts it afresh.
void CommonTest::traceSpoolBound()
{
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_cache.path()));
    TraceSpool spool(4096);
    QVERIFY(spool.isActive());
    for (int i = 0; i < 2000; ++i)
        spool.append(QStringLiteral("line %1").arg(i));
    QBuffer saved;
    saved.open(QIODevice::WriteOnly);
    QVERIFY(spool.writeTo(&saved));
    const QStringList lines = QString::fromUtf8(saved.data()).split(QLatin1Char('\n'));
    QCOMPARE(lines.first(), QStringLiteral("[%1 earlier lines were dropped: the trace keeps the last 0 MB]")
                                .arg(spool.droppedLines()));
    QVERIFY(spool.droppedLines() > 0 && saved.size() <= 4096 + 100);
    for (int i = 1; i < lines.size(); ++i)
        QCOMPARE(lines.at(i), QStringLiteral("line %1").arg(spool.droppedLines() + i - 1));
    QCOMPARE(lines.last(), QStringLiteral("line 1999"));
    // Kept readable by its user alone.
    const QString folder = m_cache.filePath(QStringLiteral("Ordane"));
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    spool.clear();
    spool.append(QStringLiteral("after"));
    QBuffer again;
    again.open(QIODevice::WriteOnly);
    QVERIFY(spool.writeTo(&again));
    QCOMPARE(again.data(), QByteArray("after"));

    // A folder that was there (shared on purpose, say) keeps its mode.
    QTemporaryDir shared;
    QVERIFY(QDir(shared.path()).mkdir(QStringLiteral("Ordane")));
    const QByteArray sharedFolder = QFile::encodeName(shared.filePath(QStringLiteral("Ordane")));
    QCOMPARE(::chmod(sharedFolder.constData(), 01777), 0);
    qputenv("XDG_CACHE_HOME", QFile::encodeName(shared.path()));
    TraceSpool inShared(4096);
    QVERIFY(inShared.isActive());
    struct stat status;
    QVERIFY(::stat(sharedFolder.constData(), &status) == 0);
    QCOMPARE(int(status.st_mode & 07777), 01777);
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_cache.path()));
}

// A long-lived writer (a window) whose history fails, for a while, then
// works again: it says so once, does not wait on it at every update, and
// writes again once it is back; a new failure is said again.
void CommonTest::historyComesBack_data()
{
    QTest::addColumn<bool>("server");
    QTest::newRow("file in a folder that cannot be made, then can") << false;
    QTest::newRow("server stopped, then started again") << true;
}

void CommonTest::historyComesBack()
{
    QFETCH(bool, server);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::unique_ptr<PostgresServer> postgres;
    const QString settingsFile = dir.filePath(QStringLiteral("settings.ini"));
    if (server) {
        postgres.reset(new PostgresServer);
        QVERIFY2(postgres->isValid(), qPrintable(postgres->why()));
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("history/url"), postgres->url());
    }
    // Under a plain file no folder can be made.
    const QString blocker = dir.filePath(QStringLiteral("data"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(blocker));
    const auto breakIt = [&] {
        if (server)
            return postgres->stop();
        QFile file(blocker);
        return file.open(QIODevice::WriteOnly);
    };
    const auto mendIt = [&] { return server ? postgres->start() : QFile::remove(blocker); };

    UpdateHistory history(QStringLiteral("test"), QStringLiteral("1"), settingsFile);
    history.setRetryInterval(300);
    int written = 0;
    const auto update = [&](const QString &serialNumber) {
        UpdateHistory::Entry entry;
        entry.serialNumber = serialNumber;
        entry.outcome = QStringLiteral("updated");
        const bool kept = history.begin(&entry) && history.finish(entry);
        written += kept ? 1 : 0;
        return kept;
    };
    if (server)
        QVERIFY2(update(QStringLiteral("first")), qPrintable(history.problem()));
    QVERIFY(breakIt());
    QVERIFY(!update(QStringLiteral("lost")));
    QVERIFY(!history.problemToSay().isEmpty());
    // Not tried again at once, and not said again.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!update(QStringLiteral("lost too")));
    QVERIFY(clock.elapsed() < 100);
    QVERIFY(history.problemToSay().isEmpty());
    QVERIFY(mendIt());
    // (Tried by hand: QTRY_VERIFY would try once more after it succeeded.)
    bool back = false;
    for (clock.restart(); !back && clock.elapsed() < 5000; QTest::qWait(50))
        back = update(QStringLiteral("back"));
    QVERIFY2(back, qPrintable(history.problem()));
    QVERIFY(history.problem().isEmpty() && history.problemToSay().isEmpty());
    if (server) {
        // Restarted between two updates: the next one is kept, at once.
        QVERIFY(breakIt() && mendIt());
        QVERIFY2(update(QStringLiteral("after a restart")), qPrintable(history.problem()));
        QVERIFY(breakIt());
        QVERIFY(!update(QStringLiteral("lost again")));
        QVERIFY(!history.problemToSay().isEmpty());
        QVERIFY(mendIt());
    }

    QVector<UpdateHistory::Entry> rows;
    QTRY_VERIFY_WITH_TIMEOUT(history.read(UpdateHistory::Filter(), &rows), 5000);
    QStringList kept;
    for (const UpdateHistory::Entry &row : qAsConst(rows))
        kept << row.serialNumber;
    QCOMPARE(kept, server ? QStringList({ "after a restart", "back", "first" }) : QStringList({ "back" }));
    QCOMPARE(written, kept.size());
}

// What a device sends (a serial number, an identification answer) stays one
// value on one line on a terminal, and text in a spreadsheet, and comes
// back whole from the CSV (the command lines' tests try more such names).
void CommonTest::deviceTextIsData_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("terminal");
    QTest::newRow("minus") << "-2+3" << "-2+3";
    QTest::newRow("tab first") << "\t=1" << "\t=1";
    QTest::newRow("carriage return first") << "\r=1" << "\\r=1";
    QTest::newRow("a line of its own") << "04E2\nUpdated 1-3" << "04E2\\nUpdated 1-3";
    QTest::newRow("escape and bell") << "04E2\x1b]0;title\x07\x1b[31m" << "04E2\\x1b]0;title\\x07\\x1b[31m";
    QTest::newRow("DEL and C1") << QString::fromUtf8("a\x7f\xc2\x9b""1m") << "a\\x7f\\u009b1m";
    QTest::newRow("apostrophe first") << "'=1" << "'=1";
    QTest::newRow("5000 characters") << QString(5000, QLatin1Char('=')) << QString(5000, QLatin1Char('='));
}

void CommonTest::deviceTextIsData()
{
    QFETCH(QString, text);
    QFETCH(QString, terminal);
    QCOMPARE(SafeText::forTerminal(text), terminal);
    // In the CSV, read back: no cell a spreadsheet would evaluate, and the
    // value once the one leading ' is taken off.
    UpdateHistory::Entry row;
    row.serialNumber = text;
    const QList<QStringList> records = CsvReader::parse(QString::fromUtf8(HistoryReport::csv({ row })));
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(1).size(), records.at(0).size());
    for (const QString &field : records.at(1))
        QVERIFY2(!CsvReader::evaluates(field), qPrintable(field));
    QCOMPARE(CsvReader::shownValue(records.at(1).value(records.at(0).indexOf(QStringLiteral("serialNumber")))), text);
}

// --since: a date from its midnight, or a date and time, in local time
// unless a zone is given; anything else refused, never cut short.
void CommonTest::sinceTakesDateAndTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("since");
    const QDate day(2026, 12, 9);
    QTest::newRow("date") << "2026-12-09" << QDateTime(day, QTime(0, 0), Qt::LocalTime);
    QTest::newRow("date and time") << "2026-12-09T23:59:59" << QDateTime(day, QTime(23, 59, 59), Qt::LocalTime);
    QTest::newRow("blank for the T, minutes") << "2026-12-09 23:59" << QDateTime(day, QTime(23, 59), Qt::LocalTime);
    QTest::newRow("UTC") << "2026-12-09T23:59:59Z" << QDateTime(day, QTime(23, 59, 59), Qt::UTC);
    QTest::newRow("offset") << "2026-12-09T23:59:59+01:00"
                            << QDateTime(day, QTime(23, 59, 59), Qt::OffsetFromUTC, 3600);
    QTest::newRow("fraction") << "2026-12-09T23:59:59.250-0530"
                              << QDateTime(day, QTime(23, 59, 59, 250), Qt::OffsetFromUTC, -(5 * 3600 + 1800));
    for (const char *wrong : { "2026-12-09x", "2026-12-09T25:00", "2026-13-01", "2026-12-09T23:59:59+25:00",
                               "yesterday", "" })
        QTest::addRow("refused: %s", wrong) << wrong << QDateTime();
}

void CommonTest::sinceTakesDateAndTime()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, since);
    const QDateTime parsed = HistoryReport::parseSince(text);
    QCOMPARE(parsed.isValid(), since.isValid());
    if (since.isValid())
        QCOMPARE(parsed.toUTC(), since.toUTC());
}

// The server's URL as the settings give it: its password never shown, in
// any form; every connection parameter passed on; a wrong one refused by
// name.
void CommonTest::serverUrlKeepsItsSecrets_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("options");           // beyond the defaults; or the problem
    QTest::newRow("password with # and ?") << "postgresql://ordane:p#s?s@host:5433/db"
                                           << "postgresql://ordane:****@host:5433/db" << "p#s?s" << "";
    QTest::newRow("password with @, encoded /") << "postgresql://ordane:p@ss%2Fw@host/db"
                                                << "postgresql://ordane:****@host/db" << "p@ss/w" << "";
    QTest::newRow("password as a parameter")
        << "postgresql://ordane@host/db?password=s3cret&sslmode=verify-full&sslrootcert=/etc/ca%20root.pem"
        << "postgresql://ordane:****@host/db?sslmode=verify-full&sslrootcert=/etc/ca root.pem" << "s3cret"
        << "sslmode='verify-full';sslrootcert='/etc/ca root.pem'";
    QTest::newRow("connect_timeout and application_name win")
        << "postgres://h/db?connect_timeout=10&application_name=line%27s%20station" << "postgres://h/db?connect_timeout=10&application_name=line's station"
        << "" << "connect_timeout='10';application_name='line\\'s station'";
    QTest::newRow("socket folder") << "postgresql://postgres@/postgres?host=/run/pg"
                                   << "postgresql://postgres@/run/pg/postgres" << "" << "";
    QTest::newRow("unknown parameter") << "postgresql://u:s3cret@h/db?sslmod=require"
                                       << "postgresql://u:****@h/db" << "s3cret"
                                       << "problem: the URL's parameter \"sslmod\" is not one of PostgreSQL's";
    // A password cut by the settings file's comment rule leaves "u:p".
    QTest::newRow("cut at a ;") << "postgresql://u:p" << "postgresql://u/" << ""
                                << "problem: the URL's port is not a number";
    QTest::newRow("not PostgreSQL") << "mysql://u:s3cret@h/db" << "postgresql://…" << "" << "problem: the URL is not";
}

void CommonTest::serverUrlKeepsItsSecrets()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QFETCH(QString, password);
    QFETCH(QString, options);
    const PostgresUrl parsed = PostgresUrl::parse(url);
    QCOMPARE(parsed.shown(), shown);
    if (options.startsWith(QLatin1String("problem: "))) {
        QVERIFY2(parsed.problem().startsWith(options.mid(9)), qPrintable(parsed.problem()));
        return;
    }
    QCOMPARE(parsed.problem(), QString());
    QCOMPARE(parsed.password(), password);
    QCOMPARE(parsed.connectOptions(QStringLiteral("keepalives=1")),
             QStringLiteral("keepalives=1") + (options.isEmpty() ? QString() : QLatin1Char(';') + options));
}

// What may stand where the history file belongs, and rows that outlive
// their process: a link is never followed, a damaged file is set aside, and
// a process id given again is not taken for the update's own.
void CommonTest::historyFileOddities_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("damaged pages") << "damaged";
    QTest::newRow("process id given again") << "reused";
    QTest::newRow("wildcards in a device's name") << "wildcards";
    QTest::newRow("another process making the file") << "making";
    QTest::newRow("made by the program before backups") << "before backups";
    QTest::newRow("made by the program before backups, on a server") << "before backups, on a server";
}

void CommonTest::historyFileOddities()
{
    QFETCH(QString, scenario);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    const QString settings = dir.filePath(QStringLiteral("none.ini"));
    const QString file = UpdateHistory::defaultFile();
    const QString target = dir.filePath(QStringLiteral("elsewhere.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    const auto add = [&settings](const QString &serialNumber, const QString &place) {
        UpdateHistory history(QStringLiteral("test"), QStringLiteral("1"), settings);
        UpdateHistory::Entry entry;
        entry.serialNumber = serialNumber;
        entry.place = place;
        entry.outcome = QStringLiteral("updated");
        const bool kept = history.begin(&entry) && history.finish(entry);
        return kept ? history.problem() : QStringLiteral("lost: ") + history.problem();
    };
    // The history on a server instead, when the scenario says so.
    std::unique_ptr<PostgresServer> postgres;
    if (scenario.endsWith(QLatin1String("on a server"))) {
        postgres.reset(new PostgresServer);
        QVERIFY2(postgres->isValid(), qPrintable(postgres->why()));
        QSettings(settings, QSettings::IniFormat).setValue(QStringLiteral("history/url"), postgres->tcpUrl());
    }
    // Statements run on a connection of its own, as another process's,
    // which holds its transaction `holdMs` before it commits.
    const auto raw = [&file, &postgres](const QStringList &statements, int holdMs = 0) {
        bool ok = true;
        {
            QSqlDatabase db
                = QSqlDatabase::addDatabase(postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"),
                                            QStringLiteral("raw"));
            if (postgres) {
                const PostgresUrl url = PostgresUrl::parse(postgres->tcpUrl());
                db.setHostName(url.host());
                db.setPort(url.port());
                db.setUserName(url.user());
                db.setDatabaseName(url.database());
            } else {
                db.setDatabaseName(file);
            }
            QSqlQuery query(db);
            ok = db.open() && query.exec(postgres ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
            for (const QString &statement : statements)
                ok = ok && query.exec(statement);
            QThread::msleep(ulong(holdMs));
            ok = query.exec(QStringLiteral("COMMIT")) && ok;
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
        return ok;
    };
    if (scenario.startsWith(QLatin1String("before backups"))) {
        // Its tables as that program made them, with a row of its own: the
        // row is kept, and a backup is kept beside the next one.
        const QString id = postgres ? QStringLiteral("BIGSERIAL") : QStringLiteral("INTEGER");
        QVERIFY(raw({ QStringLiteral("CREATE TABLE history_schema (version INTEGER NOT NULL)"),
                      QStringLiteral("INSERT INTO history_schema (version) VALUES (2)"),
                      QStringLiteral("CREATE TABLE updates (id %1 PRIMARY KEY, started TEXT NOT NULL, ended TEXT, "
                                     "program TEXT NOT NULL, version TEXT NOT NULL, road TEXT, model TEXT, "
                                     "serial_number TEXT, place TEXT, image_path TEXT, image_size BIGINT, "
                                     "image_sha256 TEXT, outcome TEXT NOT NULL, verified INTEGER NOT NULL DEFAULT 0, "
                                     "reason TEXT, message TEXT, host TEXT, user_name TEXT, pid BIGINT, "
                                     "pid_start BIGINT)")
                          .arg(id),
                      QStringLiteral("INSERT INTO updates (started, ended, program, version, serial_number, outcome) "
                                     "VALUES ('2026-12-01T10:00:00.000Z', '2026-12-01T10:01:00.000Z', 'vornic', "
                                     "'2.1.5', 'OLD', 'verified')") }));
        UpdateHistory history(QStringLiteral("test"), QStringLiteral("1"), settings);
        UpdateHistory::Entry entry;
        entry.serialNumber = QStringLiteral("NEW");
        QVERIFY(history.begin(&entry));
        entry.backupSha256 = QString(64, QLatin1Char('c'));
        entry.backupSize = 4096;
        entry.restoredRow = 1;
        QVERIFY(history.finish(entry));
        QVector<UpdateHistory::Entry> rows;
        QVERIFY(history.read(UpdateHistory::Filter(), &rows));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(1).serialNumber, QStringLiteral("OLD"));
        QCOMPARE(rows.at(1).backupSha256, QString());
        UpdateHistory::Filter withBackup;
        withBackup.withBackup = true;
        QVERIFY(history.read(withBackup, &rows));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).backupSha256, entry.backupSha256);
        QCOMPARE(rows.at(0).backupSize, qint64(4096));
        QCOMPARE(rows.at(0).restoredRow, qint64(1));
        return;
    }
    if (scenario == QLatin1String("dangling"))
        QVERIFY(QFile::link(target, file));
    if (scenario == QLatin1String("damaged")) {
        for (int i = 0; i < 30; ++i)
            QCOMPARE(add(QStringLiteral("old %1").arg(i), QString()), QString());
        // Copied into the file, then its table's pages overwritten.
        {
            UpdateHistory history(QStringLiteral("test"), QStringLiteral("1"), settings);
            QVector<UpdateHistory::Entry> rows;
            QVERIFY(history.read(UpdateHistory::Filter(), &rows));
        }
        QFile damaged(file);
        QVERIFY(damaged.open(QIODevice::ReadWrite) && damaged.size() >= 4 * 4096);
        damaged.seek(2 * 4096);
        damaged.write(QByteArray(2 * 4096, '\xff'));
        damaged.close();
        QFile::remove(file + QStringLiteral("-wal"));
        QFile::remove(file + QStringLiteral("-shm"));
    }

    if (scenario == QLatin1String("making")) {
        // Another process has just made the file and writes into it, in
        // the journal mode a new file has, for half a second: SQLite
        // answers "locked" at once to an attempt to change that mode, with
        // no busy wait. The update's row is kept all the same.
        std::atomic<bool> held { false };
        std::thread holder([&] { held = raw({ QStringLiteral("CREATE TABLE other (a)") }, 500); });
        QTest::qWait(100);
        const QString said = add(QStringLiteral("kept"), QString());
        holder.join();
        QVERIFY(held);
        QCOMPARE(said, QString());
        return;
    }
    if (scenario == QLatin1String("reused")) {
        // A row left by a process that died, whose id this test's own
        // process now has: interrupted, not running. The test's own row,
        // with its own start time, is running.
        UpdateHistory history(QStringLiteral("test"), QStringLiteral("1"), settings);
        UpdateHistory::Entry mine;
        QVERIFY(history.begin(&mine));
        QVERIFY(mine.pidStart > 0);
        QVERIFY(raw({ QStringLiteral("INSERT INTO updates (started, program, version, outcome, host, pid, pid_start) "
                                     "SELECT started, program, version, outcome, host, pid, pid_start - 1 FROM updates") }));
        QVector<UpdateHistory::Entry> rows;
        QVERIFY(history.read(UpdateHistory::Filter(), &rows));
        QStringList outcomes;
        for (const UpdateHistory::Entry &row : qAsConst(rows))
            outcomes << row.outcome + (row.id == mine.id ? QStringLiteral(" (mine)") : QString());
        outcomes.sort();
        QCOMPARE(outcomes, QStringList({ "interrupted", "running (mine)" }));
        return;
    }
    if (scenario == QLatin1String("wildcards")) {
        QCOMPARE(add(QStringLiteral("04E2_1"), QStringLiteral("127.0.0.15:10102")), QString());
        QCOMPARE(add(QStringLiteral("04E2%1"), QStringLiteral("127.0.0._:1")), QString());
        UpdateHistory history(QStringLiteral("test"), QStringLiteral("1"), settings);
        for (const char *name : { "127.0.0._", "04E2%1", "%", "_", "127.0.0.1%", "!" }) {
            UpdateHistory::Filter filter;
            filter.device = QString::fromLatin1(name);
            QVector<UpdateHistory::Entry> rows;
            QVERIFY(history.read(filter, &rows));
            QCOMPARE(rows.size(), QByteArray(name) == "127.0.0._" || QByteArray(name) == "04E2%1" ? 1 : 0);
        }
        return;
    }

    const QString said = add(QStringLiteral("new"), QString());
    QVERIFY2(said.startsWith(QStringLiteral("The update history %1 was ").arg(file)), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("it was set aside as %1.").arg(file)), qPrintable(said));
    // A new file here, the user's alone, and its journals too; nothing made
    // or changed where a link pointed.
    QVERIFY(!QFileInfo(file).isSymLink());
    for (const QString &made : { file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm") }) {
        struct stat status;
        QVERIFY(::lstat(QFile::encodeName(made).constData(), &status) == 0);
        QCOMPARE(int(status.st_mode & 0777), 0600);
    }
    QVERIFY(!QFile::exists(target));
    UpdateHistory history(QStringLiteral("test"), QStringLiteral("1"), settings);
    QVector<UpdateHistory::Entry> rows;
    QVERIFY(history.read(UpdateHistory::Filter(), &rows));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().serialNumber, QStringLiteral("new"));
    // Said once: the next update has nothing to say.
    QCOMPARE(add(QStringLiteral("next"), QString()), QString());
    const QStringList aside = QDir(QFileInfo(file).path()).entryList({ QStringLiteral("history.sqlite.*-*") },
                                                                   QDir::Files | QDir::System);
    QCOMPARE(aside.size(), 1);
}

QTEST_GUILESS_MAIN(CommonTest)
#include "tst_common.moc"
