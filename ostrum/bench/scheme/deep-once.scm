(define (d n) (if (= n 0) 0 (+ 1 (d (- n 1)))))
(display (d 100000))
(newline)
