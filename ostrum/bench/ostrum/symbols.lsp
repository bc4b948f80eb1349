(do ((i 0 (+ i 1)) (n 0 (+ n (string-length (str (intern (number->string i))))))) ((>= i 100000) n))
