local t = {}
t[true] = t
return t
