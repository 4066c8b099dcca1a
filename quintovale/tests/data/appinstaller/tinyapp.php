<?php
// An application installer of the tests: "download" puts a one-page
// application into the data cache, "install" copies it into the
// installation's directory and keeps the site's title in a table of the
// database the panel made for it, which the page then reads.

$verb = $argv[1] ?? '';

function env(string $name): string
{
    $value = getenv($name);
    return $value === false ? '' : $value;
}

// "host:port" or a host alone.
function dbConfig(): array
{
    $host = env('QV_MYSQL_HOST');
    $port = 3306;
    if (preg_match('/^(.*):(\d+)$/', $host, $m)) {
        $host = $m[1];
        $port = (int)$m[2];
    }
    return ['host' => $host, 'port' => $port, 'user' => env('QV_MYSQL_USER'), 'password' => env('QV_MYSQL_PW'),
        'db' => env('QV_MYSQL_DB')];
}

const PAGE = <<<'APP'
<?php
$c = require __DIR__ . '/config.php';
$db = new mysqli($c['host'], $c['user'], $c['password'], $c['db'], $c['port']);
$row = $db->query('SELECT title FROM tinyapp_site')->fetch_row();
echo 'title: ', $row[0], "\n";
APP;

switch ($verb) {
case 'getvars':
    echo "OK\n";
    echo "SITE_TITLE\ttext\t^.{1,40}\$\tSite title\tShown on every page\tMy site\n";
    echo "ADMIN_MAIL\temail\t\tAdministrator's address\n";
    break;
case 'download':
    $dir = env('QV_DST') . '/tinyapp-1';
    if (!is_dir($dir) && !mkdir($dir, 0755, true)) {
        echo "ERROR cannot make $dir\n";
        exit(1);
    }
    file_put_contents("$dir/index.php", PAGE);
    echo "OK\n";
    break;
case 'install':
    $mail = env('ADMIN_MAIL');
    if ($mail !== '' && strpos($mail, '@') === false) {
        echo "ERROR not an address: $mail\n";
        exit(2);
    }
    $dst = env('QV_DST');
    $src = env('QV_SRC') . '/tinyapp-1/index.php';
    if (!is_file($src)) {
        echo "ERROR application data missing: $src\n";
        exit(1);
    }
    @mkdir("$dst/public", 0755);
    copy($src, "$dst/public/index.php");
    $c = dbConfig();
    file_put_contents("$dst/public/config.php", '<?php return ' . var_export($c, true) . ";\n");
    chmod("$dst/public/config.php", 0600);
    try {
        $db = new mysqli($c['host'], $c['user'], $c['password'], $c['db'], $c['port']);
        $db->query('CREATE TABLE tinyapp_site (title VARCHAR(100) NOT NULL)');
        $st = $db->prepare('INSERT INTO tinyapp_site (title) VALUES (?)');
        $title = env('SITE_TITLE');
        $st->bind_param('s', $title);
        $st->execute();
    } catch (Throwable $e) {
        echo "ERROR ", $e->getMessage(), "\n";
        exit(1);
    }
    fwrite(STDERR, "tables made\n");
    echo "OK\n";
    echo "admin_url\thttp://", env('QV_DOMAIN'), "/admin\n";
    echo "docroot\tpublic\n";
    echo "runas\t", posix_getpwuid(posix_geteuid())['name'], ":", posix_getgrgid(posix_getegid())['name'], "\n";
    echo "env\t", json_encode(getenv()), "\n";
    break;
case 'uninstall':
    $dst = env('QV_DST');
    foreach (['public/index.php', 'public/config.php'] as $f)
        @unlink("$dst/$f");
    @rmdir("$dst/public");
    echo "OK\n";
    break;
default:
    echo "ERROR unknown verb\n";
    exit(1);
}
