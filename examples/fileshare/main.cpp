// SPDX-License-Identifier: MIT
// Shares one directory over HTTP: a page to browse its folders and to upload, download, rename
// and delete files and folders, which updates itself live through a WebSocket on the same port.
//   fileshare ./shared-files --port 8080
//   curl -T notes.txt http://127.0.0.1:8080/files/notes.txt
#include "FileShareServer.h"
#include "FileStore.h"
#include "UploadFile.h"

#include <vesk/EventDispatcher.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTextStream>

#include <algorithm>
#include <limits>
#include <optional>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// How long a SIGINT or SIGTERM lets running transfers go on.
constexpr int stopGraceMsec = 5000;

// Descriptors kept for what is not a connection: the listener, the signal descriptor, the
// event loop's own, standard streams, and the few a request opens for a moment while it walks
// a path.
constexpr rlim_t reservedDescriptors = 64;
// What one connection may hold at once: its socket and the file it reads or writes.
constexpr rlim_t descriptorsPerConnection = 2;

// The environment variable that can hold the login instead of --auth.
constexpr char authVariable[] = "FILESHARE_AUTH";

// "4294967296", "512K", "100M", "4G" (powers of 1024).
std::optional<qint64> parseSize(QString text)
{
    qint64 unit = 1;
    const QChar last = text.isEmpty() ? QChar() : text.back().toUpper();
    const QString units = QStringLiteral("KMG");
    if (const qsizetype power = units.indexOf(last); power >= 0) {
        unit = qint64(1) << (10 * (power + 1));
        text.chop(1);
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0 || value > std::numeric_limits<qint64>::max() / unit)
        return std::nullopt;
    return value * unit;
}

QString urlHost(const QHostAddress& address)
{
    const QString text = address.toString();
    return address.protocol() == QAbstractSocket::IPv6Protocol
            ? QLatin1Char('[') + text + QLatin1Char(']')
            : text;
}

// Where other machines reach a server bound to the any-address @a bind: the addresses of the
// interfaces that are up, but not loopback, nor link-local (whose scope a URL cannot carry
// portably). Nothing for a server bound to one address.
QList<QHostAddress> networkAddresses(const QHostAddress& bind)
{
    const bool v4 = bind == QHostAddress::Any || bind == QHostAddress::AnyIPv4;
    const bool v6 = bind == QHostAddress::Any || bind == QHostAddress::AnyIPv6;
    QList<QHostAddress> found;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback() || ip.isLinkLocal())
                continue;
            if ((v4 && ip.protocol() == QAbstractSocket::IPv4Protocol)
                || (v6 && ip.protocol() == QAbstractSocket::IPv6Protocol))
                found.append(ip);
        }
    }
    return found;
}

std::optional<int> parseCount(const QString& text, int least)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < least)
        return std::nullopt;
    return value;
}

// A PEM certificate chain (the server's own certificate first) and its unencrypted PEM key,
// RSA or EC.
std::optional<QSslConfiguration> loadTls(const QString& certPath, const QString& keyPath,
                                         QString* error)
{
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("this Qt has no TLS backend");
        return std::nullopt;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certPath, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no PEM certificate in ") + certPath;
        return std::nullopt;
    }
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + keyPath;
        return std::nullopt;
    }
    const QByteArray pem = keyFile.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        *error = QStringLiteral("no unencrypted PEM RSA or EC key in ") + keyPath;
        return std::nullopt;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    return tls;
}

// "user:password" from the first line of a file, so that the password need not be on the
// command line, where every user of the machine can read it.
std::optional<QByteArray> readCredentials(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QByteArray line = file.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

// The soft limit on descriptors is often far below the hard one, which a process may take
// without privileges: every connection costs descriptors, and running out refuses everyone.
// Returns the limit now in force.
rlim_t raiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // The kernel refuses more than fs.nr_open.
        QFile nrOpen(QStringLiteral("/proc/sys/fs/nr_open"));
        bool ok = false;
        const qint64 most =
                nrOpen.open(QIODevice::ReadOnly) ? nrOpen.readAll().trimmed().toLongLong(&ok) : 0;
        wanted = ok && most > 0 ? rlim_t(most) : limit.rlim_cur;
    }
    if (wanted > limit.rlim_cur) {
        struct rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit.rlim_cur = wanted;
    }
    return limit.rlim_cur;
}

// The arguments with the options of the file named by --config put before those of the command
// line. The file holds "key = value" lines, the keys being the long option names without "--"
// ("directory" for the shared directory); a flag takes true/false, yes/no, on/off or 1/0, or
// stands alone; '#' starts a comment line. The command line wins: an option it sets, or
// another of the same either-or pair, is not taken from the file. Which keys exist and which
// take values is asked of @a parser itself, so that every option can be set in a file.
std::optional<QStringList> withConfigFile(QCommandLineParser* parser,
                                          const QCommandLineOption& configOption,
                                          const QStringList& arguments, QTextStream& err)
{
    // A command line the parser refuses is left to process(), which says why.
    if (!parser->parse(arguments) || !parser->isSet(configOption))
        return arguments;
    const QString path = parser->value(configOption);
    const QStringList commandLinePositional = parser->positionalArguments();
    const auto setOnCommandLine = [&](const QString& key) {
        static const QList<QStringList> eitherOr{
            { QStringLiteral("verbose"), QStringLiteral("quiet") },
            { QStringLiteral("auth"), QStringLiteral("auth-file") },
        };
        for (const QStringList& pair : eitherOr) {
            if (pair.contains(key))
                return parser->isSet(pair[0]) || parser->isSet(pair[1]);
        }
        return key == QLatin1String("directory") ? !commandLinePositional.isEmpty()
                                                 : parser->isSet(key);
    };

    QFile file(path);
    // A configuration is a few lines; anything larger is not one.
    constexpr qint64 maxConfigBytes = 64 * 1024;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > maxConfigBytes) {
        err << "fileshare: cannot read " << path << '\n';
        return std::nullopt;
    }
    struct Entry
    {
        QString key;
        QString value;
        bool flag;
    };
    QList<Entry> entries;
    int lineNumber = 0;
    qint64 total = 0;
    // Read until readLine() comes back empty: atEnd() and size() know nothing of a pipe
    // (--config <(...)) or a device, so the bound counts what is read.
    for (QByteArray bytes; !(bytes = file.readLine(maxConfigBytes)).isEmpty();) {
        ++lineNumber;
        total += bytes.size();
        if (total > maxConfigBytes) {
            err << "fileshare: cannot read " << path << '\n';
            return std::nullopt;
        }
        const QString line = QString::fromUtf8(bytes).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        const QString key = (equals < 0 ? line : line.left(equals)).trimmed();
        const QString value = equals < 0 ? QString() : line.mid(equals + 1).trimmed();
        const QString where =
                path + QLatin1Char(':') + QString::number(lineNumber) + QStringLiteral(": ");
        if (key == QLatin1String("directory")) {
            if (value.isEmpty()) {
                err << "fileshare: " << where << "directory needs a value\n";
                return std::nullopt;
            }
            entries.append({ key, value, false });
            continue;
        }
        // Help, version and a further configuration make no sense in a file, and one-letter
        // keys are aliases of those.
        static const QStringList refused{ QStringLiteral("config"), QStringLiteral("help"),
                                          QStringLiteral("help-all"), QStringLiteral("version") };
        bool known = key.size() > 1 && !refused.contains(key) && !key.startsWith(u'-');
        bool takesValue = false;
        if (known) {
            // A lone "--key" parses for a flag and misses its value for an option that takes
            // one; an unknown name is reported as such.
            const bool parsed = parser->parse({ arguments.first(), QStringLiteral("--") + key });
            known = !parser->unknownOptionNames().contains(key);
            takesValue = !parsed;
        }
        if (!known) {
            // Quoted shortened and escaped: the file may be no configuration at all.
            err << "fileshare: " << where << "unknown key '" << vesk::Logger::escape(key.left(64))
                << "'\n";
            return std::nullopt;
        }
        if (takesValue) {
            if (equals < 0 || value.isEmpty()) {
                err << "fileshare: " << where << key << " needs a value\n";
                return std::nullopt;
            }
            entries.append({ key, value, false });
            continue;
        }
        static const QStringList yes{ QStringLiteral("true"), QStringLiteral("yes"),
                                      QStringLiteral("on"), QStringLiteral("1") };
        static const QStringList no{ QStringLiteral("false"), QStringLiteral("no"),
                                     QStringLiteral("off"), QStringLiteral("0") };
        const QString lower = value.toLower();
        if (equals >= 0 && !yes.contains(lower) && !no.contains(lower)) {
            err << "fileshare: " << where << key << " is true or false, not '"
                << vesk::Logger::escape(value.left(64)) << "'\n";
            return std::nullopt;
        }
        if (equals < 0 || yes.contains(lower))
            entries.append({ key, QString(), true });
    }

    // Back to the state of the real command line for the question what it sets.
    parser->parse(arguments);
    QStringList fromFile;
    QString directory;
    for (const Entry& entry : qAsConst(entries)) {
        if (setOnCommandLine(entry.key))
            continue;
        if (entry.key == QLatin1String("directory"))
            directory = entry.value;
        else if (entry.flag)
            fromFile.append(QStringLiteral("--") + entry.key);
        else
            fromFile.append(QStringLiteral("--") + entry.key + QLatin1Char('=') + entry.value);
    }
    QStringList merged{ arguments.first() };
    merged += fromFile;
    merged += arguments.mid(1);
    if (!directory.isEmpty()) {
        if (!arguments.contains(QStringLiteral("--")))
            merged.append(QStringLiteral("--"));
        merged.append(directory);
    }
    return merged;
}

// SIGINT and SIGTERM arrive as data on a descriptor, read in the event loop like any other
// input: the handler is ordinary code, free to stop the server. Blocked before the
// application starts threads, so that none of them takes the signal the old way.
int blockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        return -1;
    return signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

// The event loop ends with the server's last connection (signalStopped()).
void watchStopSignals(int fd, FileShareServer* server)
{
    auto* notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, server);
    QObject::connect(notifier, &QSocketNotifier::activated, server, [fd, server]() {
        signalfd_siginfo info;
        while (read(fd, &info, sizeof info) == ssize_t(sizeof info)) {
            QTextStream(stderr) << "fileshare: stopping, " << server->connectionCount()
                                << " connections open" << Qt::endl;
            server->shutDown(stopGraceMsec);
        }
    });
}

} // namespace

int main(int argc, char* argv[])
{
    const int stopSignals = blockStopSignals();
#ifdef __GLIBC__
    // Qt's TLS socket takes a new block of a few hundred KiB for every write of encrypted
    // bytes; glibc gives the top of its heap back to the kernel after each and faults it in
    // again for the next, a large part of what a TLS download costs. 8 MiB kept at the top
    // spare that, for at most 8 MiB of memory.
    mallopt(M_TOP_PAD, 8 * 1024 * 1024);
#endif
    // epoll: an idle connection (a page's live feed, a client kept connected) costs a pass of
    // the event loop nothing. Installed before the application object, as Qt requires.
    QCoreApplication::setEventDispatcher(new vesk::EventDispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("fileshare"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Shares a directory over HTTP: open the printed URL in a browser to "
                           "list, upload, download and delete its files."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("directory"),
                                 QStringLiteral("Directory to share, created if missing "
                                                "(default: ./shared-files)."),
                                 QStringLiteral("[directory]"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port to listen on; 0 picks a free "
                                                       "one (default: 8080)."),
                                        QStringLiteral("port"), QStringLiteral("8080"));
    const QCommandLineOption bindOption(QStringLiteral("bind"),
                                        QStringLiteral("Address to listen on (default: "
                                                       "127.0.0.1; 0.0.0.0 shares with the "
                                                       "network)."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption maxUploadOption(
            QStringLiteral("max-upload"),
            QStringLiteral("Largest accepted upload in bytes, K/M/G suffixes allowed "
                           "(default: 4G)."),
            QStringLiteral("bytes"), QStringLiteral("4G"));
    const QCommandLineOption minFreeOption(
            QStringLiteral("min-free"),
            QStringLiteral("Keep this much free on the share's disk, K/M/G suffixes allowed; "
                           "uploads that would eat into it get 507 (default: 0)."),
            QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption verboseOption(
            QStringLiteral("verbose"),
            QStringLiteral("Write the library's step-by-step trace besides the one line per "
                           "request."));
    const QCommandLineOption quietOption(
            QStringLiteral("quiet"),
            QStringLiteral("One line per request and the library's warnings and errors only "
                           "(the default)."));
    const QCommandLineOption maxConnectionsOption(
            QStringLiteral("max-connections"),
            QStringLiteral("Connections served at once; more are refused (default: 512)."),
            QStringLiteral("count"), QStringLiteral("512"));
    const QCommandLineOption maxPerClientOption(
            QStringLiteral("max-per-client"),
            QStringLiteral("Connections served at once from one address (default: 64)."),
            QStringLiteral("count"), QStringLiteral("64"));
    const QCommandLineOption stallOption(
            QStringLiteral("stall-timeout"),
            QStringLiteral("Seconds a transfer may make no progress before it ends "
                           "(default: 60)."),
            QStringLiteral("seconds"), QStringLiteral("60"));
    const QCommandLineOption uploadExpiryOption(
            QStringLiteral("upload-expiry"),
            QStringLiteral("Seconds an unfinished resumable upload is kept after its creation "
                           "(default: 86400, a day)."),
            QStringLiteral("seconds"), QStringLiteral("86400"));
    const QCommandLineOption maxUnfinishedOption(
            QStringLiteral("max-unfinished-uploads"),
            QStringLiteral("Unfinished resumable uploads kept at once; more get 429 "
                           "(default: 1000)."),
            QStringLiteral("count"), QStringLiteral("1000"));
    const QCommandLineOption tlsCertOption(
            QStringLiteral("tls-cert"),
            QStringLiteral("PEM certificate (chain) to serve HTTPS with; needs --tls-key."),
            QStringLiteral("file"));
    const QCommandLineOption tlsKeyOption(QStringLiteral("tls-key"),
                                          QStringLiteral("PEM private key of --tls-cert."),
                                          QStringLiteral("file"));
    const QCommandLineOption authOption(
            QStringLiteral("auth"),
            QStringLiteral("Require this login (HTTP Basic) for everything. Visible to other "
                           "users in the process list: prefer --auth-file or $%1.")
                    .arg(QLatin1String(authVariable)),
            QStringLiteral("user:password"));
    const QCommandLineOption authFileOption(
            QStringLiteral("auth-file"),
            QStringLiteral("Like --auth, with user:password on the first line of the file."),
            QStringLiteral("file"));
    const QCommandLineOption readOnlyOption(
            QStringLiteral("read-only"),
            QStringLiteral("Serve the listing and downloads only; uploads, deletions, new "
                           "folders and moves are refused."));
    const QCommandLineOption webdavOption(
            QStringLiteral("webdav"),
            QStringLiteral("Also serve the files to WebDAV clients (file managers, rclone, "
                           "cadaver): a network drive at /files/."));
    const QCommandLineOption allowHostOption(
            QStringLiteral("allow-host"),
            QStringLiteral("Also answer requests for this host name (repeatable); others than "
                           "localhost and the listening addresses get 421."),
            QStringLiteral("name"));
    parser.addOptions({ portOption, bindOption, allowHostOption, maxUploadOption, minFreeOption,
                        maxConnectionsOption, maxPerClientOption, stallOption, uploadExpiryOption,
                        maxUnfinishedOption, tlsCertOption, tlsKeyOption, authOption,
                        authFileOption, readOnlyOption, webdavOption, verboseOption, quietOption });
    const QCommandLineOption configOption(
            QStringLiteral("config"),
            QStringLiteral("Read options from this file, one \"key = value\" a line with the "
                           "option names as keys; the command line wins."),
            QStringLiteral("file"));
    parser.addOption(configOption);
    QTextStream err(stderr);
    const std::optional<QStringList> arguments =
            withConfigFile(&parser, configOption, QCoreApplication::arguments(), err);
    if (!arguments)
        return 2;
    parser.process(*arguments);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        err << "fileshare: one directory at most\n";
        return 2;
    }
    bool portOk = false;
    const quint16 port = parser.value(portOption).toUShort(&portOk);
    if (!portOk) {
        err << "fileshare: bad port: " << parser.value(portOption) << '\n';
        return 2;
    }
    const QString bindText = parser.value(bindOption);
    const QHostAddress bind = bindText == QLatin1String("localhost")
            ? QHostAddress(QHostAddress::LocalHost)
            : QHostAddress(bindText);
    if (bind.isNull()) {
        err << "fileshare: bad address: " << bindText << '\n';
        return 2;
    }
    const std::optional<qint64> maxUpload = parseSize(parser.value(maxUploadOption));
    if (!maxUpload) {
        err << "fileshare: bad size: " << parser.value(maxUploadOption) << '\n';
        return 2;
    }
    const std::optional<qint64> minFree = parseSize(parser.value(minFreeOption));
    if (!minFree) {
        err << "fileshare: bad size: " << parser.value(minFreeOption) << '\n';
        return 2;
    }
    FileShareOptions options;
    options.maxUpload = *maxUpload;
    options.minFree = *minFree;
    if (parser.isSet(verboseOption) && parser.isSet(quietOption)) {
        err << "fileshare: --verbose or --quiet, not both\n";
        return 2;
    }
    options.verbose = parser.isSet(verboseOption);
    const QList<std::pair<const QCommandLineOption*, int*>> counts{
        { &maxConnectionsOption, &options.maxConnections },
        { &maxPerClientOption, &options.maxConnectionsPerAddress },
        { &stallOption, &options.stallTimeoutSec },
        { &uploadExpiryOption, &options.uploadExpirySec },
        { &maxUnfinishedOption, &options.maxUnfinishedUploads },
    };
    for (const auto& [option, target] : counts) {
        const std::optional<int> value = parseCount(parser.value(*option), 1);
        if (!value || (target == &options.stallTimeoutSec && *value > 24 * 3600)) {
            err << "fileshare: bad --" << option->names().first() << ": " << parser.value(*option)
                << '\n';
            return 2;
        }
        *target = *value;
    }
    // Connections past what the descriptors allow would fail at random; fewer are refused
    // cleanly at the door.
    const rlim_t descriptors = raiseDescriptorLimit();
    if (descriptors > reservedDescriptors) {
        const rlim_t fitting = (descriptors - reservedDescriptors) / descriptorsPerConnection;
        if (rlim_t(options.maxConnections) > fitting) {
            options.maxConnections = int(fitting);
            err << "fileshare: --max-connections lowered to " << options.maxConnections
                << " to fit the limit of " << descriptors << " open files" << Qt::endl;
        }
        options.maxConnectionsPerAddress =
                std::min(options.maxConnectionsPerAddress, options.maxConnections);
    }
    if (parser.isSet(authOption) && parser.isSet(authFileOption)) {
        err << "fileshare: --auth or --auth-file, not both\n";
        return 2;
    }
    if (parser.isSet(authOption)) {
        options.credentials = parser.value(authOption).toUtf8();
    } else if (parser.isSet(authFileOption)) {
        const std::optional<QByteArray> credentials = readCredentials(parser.value(authFileOption));
        if (!credentials) {
            err << "fileshare: cannot read " << parser.value(authFileOption) << '\n';
            return 1;
        }
        options.credentials = *credentials;
    } else {
        options.credentials = qgetenv(authVariable);
    }
    // An empty password would be a login anyone can guess.
    const qsizetype colon = options.credentials.indexOf(':');
    if (!options.credentials.isEmpty() && (colon <= 0 || colon == options.credentials.size() - 1)) {
        // Not the value itself: it may be a password typed into the wrong place.
        err << "fileshare: the login must be user:password, both non-empty\n";
        return 2;
    }
    options.readOnly = parser.isSet(readOnlyOption);
    options.webdav = parser.isSet(webdavOption);
    options.hosts = QStringList{ QStringLiteral("127.0.0.1"), QStringLiteral("localhost"),
                                 QStringLiteral("[::1]"), urlHost(bind).toLower() };
    // Listening on every interface serves every address of this machine, and its name, also as
    // phones and other machines on the network find it by multicast DNS ("name.local").
    const bool everywhere = bind == QHostAddress::Any || bind == QHostAddress::AnyIPv4
            || bind == QHostAddress::AnyIPv6;
    if (everywhere) {
        for (const QHostAddress& address : QNetworkInterface::allAddresses())
            options.hosts.append(
                    urlHost(QHostAddress(address.toString().section(QLatin1Char('%'), 0, 0)))
                            .toLower());
        const QString name = QHostInfo::localHostName().toLower();
        options.hosts.append(name);
        options.hosts.append(name.section(QLatin1Char('.'), 0, 0) + QLatin1String(".local"));
    }
    // Every loopback address reaches a server on loopback or on every interface.
    options.loopbackHosts = everywhere || bind.isLoopback();
    for (const QString& name : parser.values(allowHostOption))
        options.hosts.append(name.toLower());
    if (parser.isSet(tlsCertOption) != parser.isSet(tlsKeyOption)) {
        err << "fileshare: --tls-cert and --tls-key go together\n";
        return 2;
    }
    if (parser.isSet(tlsCertOption)) {
        QString error;
        const std::optional<QSslConfiguration> tls =
                loadTls(parser.value(tlsCertOption), parser.value(tlsKeyOption), &error);
        if (!tls) {
            err << "fileshare: " << error << '\n';
            return 1;
        }
        options.tls = *tls;
    }
    const QString directory =
            positional.isEmpty() ? QStringLiteral("./shared-files") : positional.first();
    const FileStore store(directory);
    if (!store.isValid()) {
        err << "fileshare: cannot use directory " << QDir::toNativeSeparators(directory) << '\n';
        return 1;
    }

    // A server killed mid-upload leaves its temporary file; a read-only share changes nothing.
    if (!options.readOnly) {
        if (const int removed = UploadFile::removeStale(store.root()))
            err << "fileshare: removed " << removed << " unfinished upload(s)" << Qt::endl;
    }

    FileShareServer server(store, options);
    if (!server.listen(bind, port)) {
        err << "fileshare: cannot listen on " << urlHost(bind) << ':' << port << '\n';
        return 1;
    }
    if (stopSignals < 0) {
        err << "fileshare: cannot watch SIGINT and SIGTERM\n";
        return 1;
    }
    watchStopSignals(stopSignals, &server);
    if (!bind.isLoopback() && options.credentials.isEmpty()) {
        err << "fileshare: warning: no --auth, so anyone who can reach " << urlHost(bind)
            << (options.readOnly ? " can read every shared file\n"
                                 : " can read, change and delete every shared file\n");
        err.flush();
    }
    QObject::connect(&server, &vesk::AbstractServer::signalStopped, &app, &QCoreApplication::quit);
    const QString scheme = options.tls.privateKey().isNull() ? QStringLiteral("http://")
                                                             : QStringLiteral("https://");
    QTextStream out(stdout);
    out << "fileshare: serving " << QDir::toNativeSeparators(store.root()) << " at " << scheme
        << urlHost(bind) << ':' << server.serverPort() << "/\n";
    // Every address a phone on the same network could type or scan. The Host check takes them:
    // an any-address adds all of the machine's addresses to the share's hosts above.
    for (const QHostAddress& address : networkAddresses(bind))
        out << "fileshare: on the network at " << scheme << urlHost(address) << ':'
            << server.serverPort() << "/\n";
    out.flush();
    return app.exec();
}
