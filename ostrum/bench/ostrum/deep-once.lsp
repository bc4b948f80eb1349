(define (d n) (if (== n 0) 0 (+ 1 (d (- n 1)))))
(d 100000)
