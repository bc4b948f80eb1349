(define (d n) (if (= n 0) 0 (+ 1 (d (- n 1)))))
(display (do ((k 0 (+ k 1)) (s 0 (+ s (d 70000)))) ((>= k 14) s)))
(newline)
