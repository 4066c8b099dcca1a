# The key set-up is tested on both database backends.
qv_use_mariadb(qv_Crypt_test MATCH "MariaDB")
