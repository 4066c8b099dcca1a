<?php
// An installer that never ends: its run is killed at the time limit.
sleep(300);
