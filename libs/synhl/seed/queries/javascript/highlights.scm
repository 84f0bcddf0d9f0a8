; JavaScript highlights come from the shared base.
; inherits: ecma
