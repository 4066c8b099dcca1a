# Customer, contact, permission-row and single sign-on tests run on SQLite
# and on the private MariaDB server.
foreach(_qv_custtest qv_Account_test qv_AccountAgent_test qv_Contact_test qv_Customer_test qv_PermissionRow_test qv_Sso_test qv_Preference_test qv_User_test)
  qv_test_target(_t ${_qv_custtest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
