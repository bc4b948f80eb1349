(string-length (do ((i 0 (+ i 1)) (s "" (str s "x"))) ((>= i 100000) s)))
