(display (string-length (do ((i 0 (+ i 1)) (s "" (string-append s "x"))) ((>= i 100000) s))))
(newline)
