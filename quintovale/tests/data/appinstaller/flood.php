<?php
// An installer that writes without end, to both of its outputs.
$block = str_repeat("flood ", 10000);
for (;;) {
    echo $block;
    fwrite(STDERR, $block);
}
