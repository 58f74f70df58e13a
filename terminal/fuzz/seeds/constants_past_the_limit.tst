// 23 constants: the loader stops with a format error at the 22nd
# CONST C1 = 1
# CONST C2 = 2
# CONST C3 = 3
# CONST C4 = 4
# CONST C5 = 5
# CONST C6 = 6
# CONST C7 = 7
# CONST C8 = 8
# CONST C9 = 9
# CONST C10 = 10
# CONST C11 = 11
# CONST C12 = 12
# CONST C13 = 13
# CONST C14 = 14
# CONST C15 = 15
# CONST C16 = 16
# CONST C17 = 17
# CONST C18 = 18
# CONST C19 = 19
# CONST C20 = 20
# CONST C21 = 21
# CONST C22 = 22
# CONST C23 = 23
? C1
