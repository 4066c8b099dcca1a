<?php
// An installer whose output the test chooses: "getvars" and "uninstall" by
// their language code, "install" prints the variable OUTPUT as it is.

$verb = $argv[1] ?? '';
$lang = getenv('QV_LANG');
switch ($verb) {
case 'getvars':
    $out = [
        'vars' => "OK\nOUTPUT\ttext\n",
        'empty' => '',
        'tabsonly' => "OK\nNAME\t\t\t\n",
        'sparse' => "OK\nNAME\t\t^x$\n",
        'error' => "ERROR broken catalogue\n",
        'short' => "ERR\n",
    ];
    if ($lang === 'exit3') {
        echo "OK\n";
        fwrite(STDERR, "went wrong");
        exit(3);
    }
    echo $out[$lang] ?? "ERROR no such case\n";
    break;
case 'install':
    echo getenv('OUTPUT');
    break;
case 'uninstall':
    $dst = getenv('QV_DST');
    if ($lang === 'gone') {
        @rmdir($dst);
        echo "ERROR removed it anyway\n";
    } elseif ($lang === 'keep') {
        fwrite(STDERR, "kept\n");
        echo "ERROR cannot remove\n";
    } else {
        echo "OK\n";
    }
    break;
}
